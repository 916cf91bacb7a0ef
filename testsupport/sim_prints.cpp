// Compiled into every test and benchmark program that links multispectral_sim_testdata: the
// simulator is given the repository's prints before main runs, so that prints can be named.
#include "sim/multispectral/multispectral.h"
#include "testsupport/testdata.h"

namespace testsupport_sim_prints {

const bool kPrintFolderSet = (msim::SetPrintFolder(testsupport::testdataPath("fvc2002_db1_b")), true);

}  // namespace testsupport_sim_prints
