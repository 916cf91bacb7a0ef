// tarsel: the card-reader service. Arguments are ignored; settings come from the
// environment (see settings.h).
#include "service.h"

int main() { tarsel::runService(); }
