// The transaction broker's handlers of the template and match commands.
#include <memory>
#include <new>

#include "engine/core/CmdExecutive.h"
#include "engine/core/TAdapter.h"
#include "engine/core/TemplateCommands.h"
#include "engine/core/TransactionBroker.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"

namespace {

constexpr uint32_t kWorkBufferSize = 4096;

// Records the code on the command and yields the false that the handler returns, so that a refusal
// fits in one return statement.
bool Refuse(ICmd* command, _K600_GENERAL_ERROR_CODES code) {
  command->SetReturnCode(code);
  return false;
}

}  // namespace

// Expands to two if statements that use the parameter named command and return from the enclosing
// handler, so it must stand as a statement of its own and not as the body of an unbraced if. Once
// past it, a handler may use m_pDataMgr and m_pCmdExecutive without testing them for null.
#define TEMPLATE_BUSY_CHECK()                                     \
  if (!CheckAppStatus()) return Refuse(command, GEN_ERROR_APP_BUSY); \
  if (m_pDataMgr == nullptr || m_pCmdExecutive == nullptr) return Refuse(command, GEN_ERROR_INTERNAL)

bool TransactionBroker::Get_Template(ICmd* command) {
  Log("Get_Template Start");
  TEMPLATE_BUSY_CHECK();
  uint32_t size = 0;
  const unsigned char* probe = m_pDataMgr->GetProbeTemplate(&size);
  if (probe == nullptr || size == 0) return Refuse(command, GEN_ERROR_DATA_UNAVAILABLE);
  TAdapter adapter;
  unsigned char* out = nullptr;
  uint32_t length = 0;
  // The probe leaves in the host's current mode. A mode other than ANSI or ISO fails here, and so
  // does a probe above 2048 bytes in ANSI mode; both are reported as an invalid record format.
  if (!adapter.ConvertFrom378(m_pDataMgr->GetTemplateMode(), probe, size, &out, &length))
    return Refuse(command, GEN_VER_INVALID_RECORD_FORMAT);
  // The converted bytes belong to the adapter and are freed when this handler returns, so the
  // command must take them while the adapter is alive.
  if (!static_cast<Atomic_Get_Template*>(command)->SetTemplate(out, length))
    return Refuse(command, GEN_ERROR_MEMORY);
  command->SetReturnCode(GEN_OK);
  Log("Get_Template End");
  return true;
}

bool TransactionBroker::Set_Template(ICmd* command) {
  Log("Set_Template Start");
  TEMPLATE_BUSY_CHECK();
  uint32_t size = 0;
  // The bytes go to the data manager as received: unlike the match handlers, this one does not
  // convert them by template mode.
  const unsigned char* bytes = static_cast<Atomic_Set_Template*>(command)->GetTemplate(size);
  // A refused template is reported; the gallery keeps what it held.
  if (size > DataMgr::kTemplateSize) return Refuse(command, GEN_ERROR_INVALID_SIZE);
  if (!m_pDataMgr->SetGalleryTemplate(bytes, size)) return Refuse(command, GEN_ERROR_PARAMETER);
  command->SetReturnCode(GEN_OK);
  Log("Set_Template End");
  return true;
}

namespace {

// Converts both templates into ANSI/INCITS 378 and hands them to the executive: 0, or the
// failure code.
_K600_GENERAL_ERROR_CODES StoreForMatch(CmdExecutive* executive, uint32_t mode, TAdapter& adapter,
                                        const unsigned char* probe, uint32_t probeSize,
                                        const unsigned char* gallery, uint32_t gallerySize,
                                        IXServiceProvider* provider, uint32_t* conversionMs) {
  // The clock runs from here until both conversions are done. Without a service provider there is
  // no clock and the time is reported as 0.
  const uint32_t start = provider != nullptr ? provider->GetTime() : 0;
  unsigned char* p378 = nullptr;
  unsigned char* g378 = nullptr;
  uint32_t pSize = 0, gSize = 0;
  // The first failure ends the chain: with an unusable probe the gallery is not converted, and the
  // executive receives neither template.
  if (!adapter.AdaptTo378(mode, probe, probeSize, &p378, &pSize) ||
      !adapter.AdaptTo378(mode, gallery, gallerySize, &g378, &gSize))
    return GEN_VER_INVALID_RECORD_FORMAT;
  if (conversionMs != nullptr) *conversionMs = provider != nullptr ? provider->GetDurationMS(start) : 0;
  if (executive->SetProbeTemplate(p378, pSize) != 0 || executive->SetGalleryTemplate(g378, gSize) != 0)
    return GEN_ERROR_MATCH;
  return GEN_OK;
}

}  // namespace

bool TransactionBroker::Match(ICmd* command) {
  Log("Match Start");
  TEMPLATE_BUSY_CHECK();
  auto* cmd = static_cast<Macro_Match*>(command);
  // Owned by the handler and not by StoreForMatch, so that the converted buffers stay valid until
  // the match below has run.
  TAdapter adapter;
  uint32_t conversionMs = 0;
  _K600_GENERAL_ERROR_CODES rc =
      StoreForMatch(m_pCmdExecutive, m_pDataMgr->GetTemplateMode(), adapter, cmd->GetProbeTemplate(),
                    cmd->GetProbeTemplateSize(), cmd->GetGalleryTemplate(), cmd->GetGalleryTemplateSize(),
                    m_pServiceProvider, &conversionMs);
  // A failed conversion leaves the earlier Match_Time_MS in place. GEN_ERROR_MATCH arises after
  // the conversions were timed, so in that case the new time is still recorded.
  if (rc == GEN_VER_INVALID_RECORD_FORMAT) return Refuse(command, rc);
  // The conversions only: the match itself is not part of this time.
  m_pDataMgr->GetDiag()->Match_Time_MS = conversionMs;
  if (rc != GEN_OK) return Refuse(command, rc);
  uint32_t score = 0;
  int spoof = 0;
  if (m_pCmdExecutive->Match(score, spoof) != 0) return Refuse(command, GEN_ERROR_MATCH);
  cmd->SetMatchScore(score);
  command->SetReturnCode(GEN_OK);
  Log("Match End");
  return true;
}

bool TransactionBroker::Match_Ex(ICmd* command) {
  Log("Match_EX Start");
  TEMPLATE_BUSY_CHECK();
  auto* cmd = static_cast<Atomic_Match_Ex*>(command);
  uint32_t probeSize = 0, gallerySize = 0;
  const unsigned char* probe = cmd->GetProbeTemplate(probeSize);
  const unsigned char* gallery = cmd->GetGalleryTemplate(gallerySize);
  TAdapter adapter;
  // A null probe or gallery pointer is refused by AdaptTo378 and comes back as
  // GEN_VER_INVALID_RECORD_FORMAT. The null last argument means that no time is taken down, so
  // Match_Time_MS keeps the value of the last Match.
  const _K600_GENERAL_ERROR_CODES rc =
      StoreForMatch(m_pCmdExecutive, m_pDataMgr->GetTemplateMode(), adapter, probe, probeSize, gallery,
                    gallerySize, m_pServiceProvider, nullptr);
  if (rc != GEN_OK) return Refuse(command, rc);
  uint32_t score = 0;
  int spoof = 0;
  if (m_pCmdExecutive->Match(score, spoof) != 0) return Refuse(command, GEN_ERROR_MATCH);
  cmd->SetMatchScore(score);
  // The engine does not score spoof here.
  cmd->SetSpoofScore(-1);
  command->SetReturnCode(GEN_OK);
  Log("Match_EX End");
  return true;
}

bool TransactionBroker::Truncate_378(ICmd* command) {
  Log("Atomic_Truncate_378");
  TEMPLATE_BUSY_CHECK();
  auto* cmd = static_cast<Atomic_Truncate_378*>(command);
  // Refused before the copy: the work buffer holds 4096 bytes.
  if (cmd->GetTemplateSize() > kWorkBufferSize) return Refuse(command, GEN_ERROR_INVALID_SIZE);
  std::unique_ptr<unsigned char[]> received(new (std::nothrow) unsigned char[kWorkBufferSize]);
  std::unique_ptr<unsigned char[]> shortened(new (std::nothrow) unsigned char[kWorkBufferSize]);
  if (received == nullptr || shortened == nullptr) return Refuse(command, GEN_ERROR_MEMORY);
  // Capacity on the way in, template length on the way out: a 700-byte template turns 4096 into
  // 700, and that length goes to the conversion.
  uint32_t size = kWorkBufferSize;
  if (!cmd->GetTemplate(received.get(), size)) return Refuse(command, GEN_ERROR_INVALID_SIZE);
  uint32_t maximum = 0;
  cmd->GetMaxTemplateSize(maximum);
  // Read once and used for both conversions, so the host gets back the format it sent: in ISO mode
  // the record goes from ISO to 378, is shortened, and returns to ISO.
  const uint32_t mode = m_pDataMgr->GetTemplateMode();
  TAdapter adapter;
  unsigned char* t378 = nullptr;
  uint32_t t378Size = 0;
  if (!adapter.AdaptTo378(mode, received.get(), size, &t378, &t378Size))
    return Refuse(command, GEN_VER_INVALID_RECORD_FORMAT);
  // The shortened record never exceeds its 2048-byte stripped form, nor the budget.
  uint32_t shortSize = 0;
  if (m_pCmdExecutive->Truncate378(maximum, t378, t378Size, shortened.get(), shortSize) != 0)
    return Refuse(command, GEN_ERROR_PARAMETER);
  unsigned char* out = nullptr;
  uint32_t outSize = 0;
  if (!adapter.ConvertFrom378(mode, shortened.get(), shortSize, &out, &outSize))
    return Refuse(command, GEN_VER_INVALID_RECORD_FORMAT);
  // Replaces the template that came with the request; WriteResponse packs this same block.
  if (!cmd->SetTemplate(out, outSize)) return Refuse(command, GEN_ERROR_MEMORY);
  command->SetReturnCode(GEN_OK);
  return true;
}
