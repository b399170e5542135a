// The Amiga LZX client: its header walk, then each entry's data, merged
// groups decoded through the method's decoder.
#include "reader_target.h"

QBX_READER_TARGET(xad::kLzxClient)
