// The self-extractor client: the search for an archive after an executable
// stub, then the plain archive's reading over a window of the file.
#include "reader_target.h"

QBX_READER_TARGET(xad::kSfxClient)
