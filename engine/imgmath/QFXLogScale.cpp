/*
 * Defines the two scale globals, each shifted from its header constant.
 */
#include "engine/imgmath/QFXLogScale.h"

uint32_t SCALE = 1u << gSHIFT;
uint32_t SCALEBIG = 1u << SHIFTBIG;
