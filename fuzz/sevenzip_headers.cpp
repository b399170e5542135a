// The 7z client: its reader of the archive's own header, then each entry's
// data.
#include "reader_target.h"

QBX_READER_TARGET(xad::kSevenZipClient)
