// A time limit measured on a service provider's clock, for loops that poll for a state and
// give up after a while. It passes only as that clock advances: under a test clock, only once
// the test has stepped the clock past it.
#pragma once

#include <cstdint>

#include "engine/runtime/IXServiceProvider.h"

class ProviderDeadline {
 public:
  ProviderDeadline(IXServiceProvider* provider, uint32_t limitMs)
      : m_pProvider(provider), m_Start(provider->GetTime()), m_LimitMs(limitMs) {}

  bool Passed() const { return m_pProvider->GetDurationMS(m_Start) >= m_LimitMs; }

 private:
  IXServiceProvider* m_pProvider;
  uint32_t m_Start;
  uint32_t m_LimitMs;
};
