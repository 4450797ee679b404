// Linked into every test program (see platform/TsanSuppressions.h).
#include "platform/TsanSuppressions.h"
