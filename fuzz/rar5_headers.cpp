// The RAR 5 client: its header walk beside libarchive's reading, then each
// entry's data.
#include "reader_target.h"

QBX_READER_TARGET(xad::kRar5Client)
