// The service's fixed paths, devices and broker address, each overridable from one
// place: the environment variable TARSEL_<ITEM>. Without it the board's value holds,
// moved by READER_ROOT / READER_PORT_<N> like every fixed path of the reader.
#pragma once

#include <string>

namespace tarsel::settings {

std::string readerUart();         // TARSEL_READER_UART, "/dev/ttyS1"
std::string readerUartRgmii();    // TARSEL_READER_UART_RGMII, "/dev/ttyS2" on the RGMII board variant
std::string rgmiiSymbolPath();    // TARSEL_RGMII_SYMBOL, "/proc/device-tree/__symbols__/rgmii_pins"
std::string procCmdlinePath();    // TARSEL_PROC_CMDLINE, "/proc/cmdline"
std::string brokerHost();         // TARSEL_BROKER_HOST, "localhost"
int brokerPort();                 // TARSEL_BROKER_PORT, 1883
bool noticesToStderr();           // TARSEL_NOTICES_TO_STDERR, off: copy syslog notices to stderr

}  // namespace tarsel::settings
