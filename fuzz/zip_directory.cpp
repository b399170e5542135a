// The zip client: its central directory reader, then each entry's data.
#include "reader_target.h"

QBX_READER_TARGET(xad::kZipClient)
