// Where the daemons find the fixed paths, devices and ports of the board.
//
// Every fixed path keeps its default. Two environment variables move them,
// for tests and for scripts/run, and change nothing else:
//   READER_ROOT=/some/dir    every absolute fixed path P (files, /dev nodes,
//                            /var/run, /etc, /mnt/ramdisk, /sys) becomes
//                            /some/dir/P
//   READER_PORT_<N>=<M>      the fixed TCP or UDP port N (1883 for the
//                            local broker, 10002, 10008, ...) becomes M
// The engine library reads neither; it moves its paths only through
// test-only setters.
#pragma once

#include <string>

namespace platform {

// The path to open for the fixed path `path`.
std::string fixedPath(const std::string& path);

// The port to use for the fixed port `port`.
int fixedPort(int port);

}  // namespace platform
