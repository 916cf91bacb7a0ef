#include "card_data.h"

#include "reader_state.h"

namespace tarsel {

// Template-on-card reading is not part of this build: every card reports no data.
CardTemplates readDravoBio() {
  CardTemplates t;
  t.bioDataLen = NO_DATA;
  return t;
}

}  // namespace tarsel
