// A stand-in for the database's file calls (SetFileOpsForTest) that plays a power cut. Every
// call goes on to the system, on a real folder; beside it the disk keeps what a power cut
// cannot take away: a file's bytes as they were at its last sync, a folder's names as they were
// at its last sync (a name made, renamed or removed since is not there for sure). After each
// call that changes something it notes the moment. A cut at a moment gives back the folder as
// a power cut right after that call may leave it: each file and folder changed since its last
// sync either with all its changes since or with none, in every combination.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/FileOps.h"

namespace powercut {

class Disk : public IFileOps {
 public:
  // Everything below base, as it is now, counts as synced. Installed at once.
  explicit Disk(const std::string& base);
  ~Disk() override;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t PRead(int fd, void* buffer, size_t size, off_t at) override;
  ssize_t PWrite(int fd, const void* buffer, size_t size, off_t at) override;
  int FSync(int fd) override;
  int FDataSync(int fd) override;
  int FStat(int fd, struct stat* st) override;
  int FTruncate(int fd, off_t size) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Mkdir(const char* path, mode_t mode) override;
  int Rmdir(const char* path) override;

  // The moments noted so far; moment 0 is the state at construction.
  size_t Moments() const { return moments_.size(); }
  // The call that ended the moment, e.g. "pwrite Set5/Dir.bin".
  const std::string& CallOf(size_t moment) const { return moments_[moment].call; }
  // How many states a cut at the moment can leave (2 to the number of changed objects).
  size_t States(size_t moment) const;
  // Writes state `state` of a cut at the moment into the empty folder `into`.
  void Cut(size_t moment, size_t state, const std::string& into) const;
  // What went wrong in the stand-in itself (a write that bypassed it), empty when nothing.
  const std::string& Fault() const { return fault_; }

 private:
  struct Node {
    int id;
    bool folder;
    std::vector<unsigned char> now, synced;
    std::map<std::string, int> names, syncedNames;
  };
  struct Moment {
    std::string call;
    std::map<int, Node> nodes;
    std::vector<int> changed;
  };

  int NewNode(bool folder);
  // The node of a path below base and its parent folder's node, or -1.
  bool Locate(const std::string& path, int& parent, std::string& name) const;
  int Find(const std::string& path) const;
  std::map<int, int>::iterator Known(int fd);
  void Note(const std::string& call, const std::string& path);
  void Sync(int fd);
  void Scan(int node, const std::string& path);
  void Write(const Moment& m, int node, size_t state, const std::string& into) const;

  std::string base_;
  std::map<int, Node> nodes_;
  int root_ = -1;
  int nextId_ = 0;
  std::map<int, int> fds_;  // descriptor -> node
  std::vector<Moment> moments_;
  std::string fault_;
};

}  // namespace powercut
