// Marks the engine's exported entry points; everything else stays inside the library.
#pragma once

#define QUINTOR_API __attribute__((visibility("default")))
