// The LHA client: its header walk, then each entry's data.
#include "reader_target.h"

QBX_READER_TARGET(xad::kLhaClient)
