// The RAR 1.5-4.x client: its walk of the block headers (decrypted where
// the archive encrypts them, volumes one after another), the plain view it
// gives libarchive, and each entry's data decrypted through it; read without
// a password, then with the seeds' one.
#include "reader_target.h"

QBX_READER_TARGET(xad::kRarClient)
