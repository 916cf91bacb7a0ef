/*
 * Creates the board object for a sensor type and gives boards their timing through the instance's
 * provider. Each InitInstance checks the type first, then asks a test factory if one is set, and
 * only then builds or opens a real board.
 */
#include "engine/usb/BoardSupport.h"

#include <atomic>

#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/usb/StreamBSP.h"
#include "engine/usb/VideoBSP.h"

namespace {

std::atomic<BoardFactoryForTest> g_BoardFactory{nullptr};
std::atomic<StreamBoardFactoryForTest> g_StreamBoardFactory{nullptr};

IXServiceProvider* ProviderOf(ISensorInstance* instance) {
  return instance != nullptr ? instance->GetServiceProvider() : nullptr;
}

}  // namespace

// The two stores are separate, so set the factories before other threads create boards.
void SetBoardFactoriesForTest(BoardFactoryForTest board, StreamBoardFactoryForTest streamBoard) {
  g_BoardFactory.store(board);
  g_StreamBoardFactory.store(streamBoard);
}

ISensorInstance* IBSP::GetSensorInstance() { return m_pSensorInstance; }

uint32_t IBSP::Timer_Start() {
  IXServiceProvider* provider = ProviderOf(m_pSensorInstance);
  return provider != nullptr ? provider->GetTime() : 0;
}

// Takes the value Timer_Start returned; without a provider both give 0.
uint32_t IBSP::Timer_Stop(unsigned int start) {
  IXServiceProvider* provider = ProviderOf(m_pSensorInstance);
  return provider != nullptr ? provider->GetDurationMS(start) : 0;
}

IBSP* IBSP::InitInstance(ISensorInstance* instance, short sensorType) {
  // 1024 is the R70 board, 1025 the K70 board; only constructed here.
  if (sensorType != 1024 && sensorType != 1025) return nullptr;
  BoardFactoryForTest factory = g_BoardFactory.load();
  if (factory != nullptr) return factory(instance, sensorType);
  if (sensorType == 1024) return new R70BSP(instance);
  return new K70BSP(instance);
}

IStreamBSP* IStreamBSP::InitInstance(ISensorInstance* instance, short sensorType) {
  // 1028 is the R50 board, 1031 the K70 SA board.
  if (sensorType != 1028 && sensorType != 1031) return nullptr;
  StreamBoardFactoryForTest factory = g_StreamBoardFactory.load();
  if (factory != nullptr) return factory(instance, sensorType);
  // The test factory has been asked by now, so it must cope with a null instance itself.
  if (instance == nullptr) return nullptr;
  if (sensorType == 1028) return IR50BSP::OpenDevice(ProviderOf(instance), instance);
  return IK70BSP::OpenDevice(ProviderOf(instance), instance);
}

// The virtual destructor makes the delete through the interface reach the real board class.
bool IStreamBSP::Release(IStreamBSP* bsp) {
  if (bsp == nullptr) return false;
  delete bsp;
  return true;
}
