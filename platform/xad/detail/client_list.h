// Every format client, one line each, in the order they are tried: a
// signature at the start picks the one reader that fits, and libarchive's
// own bidding goes last, for what has no signature of ours (tar and its
// compressions, cpio, ISO 9660); self-extractors, an archive after a program,
// come just before it. A client is its worker/<name>_client.cpp, which
// defines the object named here.
//
// Included where QBX_XAD_CLIENT(object) says what each line makes: the
// declarations in clients.h, the table in clients.cpp.
QBX_XAD_CLIENT(kZipClient)
QBX_XAD_CLIENT(kRar5Client)
QBX_XAD_CLIENT(kRarClient)
QBX_XAD_CLIENT(kSevenZipClient)
QBX_XAD_CLIENT(kLhaClient)
QBX_XAD_CLIENT(kLzxClient)
QBX_XAD_CLIENT(kCabClient)
QBX_XAD_CLIENT(kXarClient)
QBX_XAD_CLIENT(kArClient)
QBX_XAD_CLIENT(kSfxClient)
QBX_XAD_CLIENT(kLibarchiveClient)
