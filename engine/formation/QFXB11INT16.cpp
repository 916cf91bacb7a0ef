#include "engine/formation/QFXB11INT16.h"

unsigned QFXB11INT16::Process(unsigned char*, Config_V1INT16*, Details_V1INT16*) { return 4; }
