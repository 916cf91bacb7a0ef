/*
 * Finds the source tree and the Python interpreter through environment variables with fallbacks,
 * moves whole files to and from disk as raw bytes, and runs shell commands. GenerateModel joins
 * these: both locations go into one quoted command line, and RunCommand's exit status decides its
 * result. The file functions report no errors, so a failure shows only in the data.
 */
#include "engine/tests/engine_config_support.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace enginetest {

std::string SourceDir() {
  const char* dir = std::getenv("READER_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

std::string PythonPath() {
  const char* python = std::getenv("READER_PYTHON");
  return python != nullptr ? python : "/usr/bin/python3";
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  // Exit statuses are 0 to 255, so -1 stands apart: the command was ended by a signal or no
  // process could be created.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool GenerateModel(const std::string& path, uint32_t version, uint32_t rows, uint32_t pairs,
                   uint64_t seed, uint32_t features) {
  std::ostringstream cmd;
  cmd << "'" << PythonPath() << "' '" << SourceDir() << "/tools/gen/quintor_gen.py' model"
      << " --version " << version << " --rows " << rows << " --pairs " << pairs << " --seed "
      << seed << " --features " << features << " -o '" << path << "'";
  return RunCommand(cmd.str()) == 0;
}

// Low byte first, so 01 02 00 00 gives 513; the caller must keep o + 3 inside b.
uint32_t U32At(const std::vector<unsigned char>& b, std::size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 |
         uint32_t(b[o + 3]) << 24;
}

}  // namespace enginetest
