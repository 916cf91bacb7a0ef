// Simulator of the I/O coprocessor for varnel.
//
//   lpc_sim --tty PATH --irq PATH
//
// Makes a pty and links its slave at --tty (the coprocessor line), and creates the FIFO --irq
// (the interrupt device stand-in), held open for writing so the reader never sees a hang-up.
// Every "@" frame on the line is answered "%A<id><status><data>\r": REQUEST_TRANSACTION (0x16)
// gets the next scripted transaction's data, or count 0 when none is left; every other command
// gets no data.
//
// Control lines on standard input:
//   tx <hex>      queue the data of one REQUEST_TRANSACTION reply (for example 014201000010)
//   irq           raise the interrupt (one byte written to the FIFO)
//   silent 1|0    stop or resume answering
//   status <hex>  status byte of every reply (00 by default; an error status hands out no transaction)
//   quit          end
// Without control input it serves until SIGTERM or SIGINT.
// Standard output, one line each: "ready <slave>" once the thread that answers the line runs,
// then "rx <frame>" per frame received (without its carriage return).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "sim/pty_link.h"

namespace {

std::mutex g_mu;
std::deque<std::string> g_transactions;
bool g_silent = false;
std::string g_status = "00";
std::atomic<bool> g_quit{false};

void onSignal(int) { g_quit = true; }

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      usleep(1000);
    } else {
      return;
    }
  }
}

void answer(int master, const std::string& frame) {
  // frame: "@" address id(2) command(2) data...
  if (frame.size() < 6 || frame[0] != '@') return;
  const std::string id = frame.substr(2, 2);
  const std::string command = frame.substr(4, 2);
  std::string status, data;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_silent) return;
    status = g_status;
    // An error reply hands out nothing: the transaction stays for the next request.
    const bool error = (std::strtol(status.c_str(), nullptr, 16) & 0xCE) != 0;
    if (command == "16" && !error) {
      if (g_transactions.empty()) {
        data = "00";
      } else {
        data = g_transactions.front();
        g_transactions.pop_front();
      }
    }
  }
  writeAll(master, "%A" + id + status + data + "\r");
}

void serveLine(int master, std::promise<void>* serving) {
  // The daemon's first command comes right after "ready", and it waits only 160 ms for the
  // answer: "ready" is said once this thread runs, not while it may still wait for its turn.
  serving->set_value();
  std::string frame;
  bool inFrame = false;
  while (!g_quit) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = read(master, buf, sizeof(buf));
    if (n <= 0) {
      usleep(10000);  // no reader on the slave side yet
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '@') {
        inFrame = true;
        frame = "@";
      } else if (inFrame && c == '\r') {
        inFrame = false;
        say("rx " + frame);
        answer(master, frame);
      } else if (inFrame) {
        frame.push_back(c);
      }
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string ttyPath, irqPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--tty") ttyPath = argv[i + 1];
    if (opt == "--irq") irqPath = argv[i + 1];
  }
  if (ttyPath.empty() || irqPath.empty()) {
    std::fprintf(stderr, "usage: lpc_sim --tty PATH --irq PATH\n");
    return 2;
  }

  int master = -1, slave = -1;
  std::string name;
  if (!sim::openLinkedPty(ttyPath, &master, &slave, &name)) return 1;
  if (mkfifo(irqPath.c_str(), 0600) != 0 && errno != EEXIST) {
    std::perror("mkfifo");
    return 1;
  }
  // Read-write: never blocks for want of a reader, and the reader never sees a hang-up.
  int irq = open(irqPath.c_str(), O_RDWR | O_NONBLOCK);
  if (irq < 0) {
    std::perror("open irq");
    return 1;
  }

  std::promise<void> serving;
  std::future<void> served = serving.get_future();
  std::thread line(serveLine, master, &serving);
  served.wait();
  say("ready " + name);

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::string cmd;
  bool quitCommand = false;
  while (!g_quit && std::getline(std::cin, cmd)) {
    if (cmd == "quit") {
      quitCommand = true;
      break;
    }
    if (cmd == "irq") {
      const char b = 1;
      if (write(irq, &b, 1) != 1) std::perror("irq");
    } else if (cmd.rfind("tx ", 0) == 0) {
      std::lock_guard<std::mutex> lock(g_mu);
      g_transactions.push_back(cmd.substr(3));
    } else if (cmd.rfind("silent ", 0) == 0) {
      std::lock_guard<std::mutex> lock(g_mu);
      g_silent = cmd.substr(7) == "1";
    } else if (cmd.rfind("status ", 0) == 0) {
      std::lock_guard<std::mutex> lock(g_mu);
      g_status = cmd.substr(7);
    }
  }
  // Without control input (started in the background) serve until signalled.
  while (!quitCommand && !g_quit) pause();
  g_quit = true;
  line.join();
  unlink(ttyPath.c_str());
  close(irq);
  close(slave);
  close(master);
  return 0;
}
