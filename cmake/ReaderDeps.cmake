# Third-party libraries, found once for every deliverable.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
find_package(JPEG REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# easylogging++ ships as one header and one source file that the user compiles.
find_path(EASYLOGGINGPP_INCLUDE_DIR easylogging++.h REQUIRED)
find_file(EASYLOGGINGPP_SOURCE easylogging++.cc PATHS /usr/include /usr/share/easyloggingpp /usr/src PATH_SUFFIXES easyloggingpp)

add_library(reader::mosquitto ALIAS PkgConfig::MOSQUITTO)
add_library(reader::jsonc ALIAS PkgConfig::JSONC)
add_library(reader::uuid ALIAS PkgConfig::UUID)
# libusb by name, not by path: test binaries may load the simulated bus of the same soname
# from their own run path, which CMake would otherwise report as a shadowed library.
add_library(reader_usb INTERFACE)
target_include_directories(reader_usb INTERFACE ${LIBUSB_INCLUDE_DIRS})
target_link_libraries(reader_usb INTERFACE ${LIBUSB_LIBRARIES})
add_library(reader::usb ALIAS reader_usb)
add_library(reader::tinyxml2 ALIAS PkgConfig::TINYXML2)
add_library(reader::sqlite3 ALIAS PkgConfig::SQLITE3)

set(READER_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's python3, which has the modules the tests use")
find_program(MOSQUITTO_BIN mosquitto PATHS /usr/sbin /usr/bin REQUIRED)
