// asl: hooks for tests, to play a request that cannot be made and to follow
// what the requester was given.
#pragma once

#include <vector>

#include "exec/types.h"
#include "utility/utility.h"

// The next AllocAslRequest answers nullptr, as when memory runs out.
void AslTestFailNextAllocation();
// Requests allocated and not yet freed.
LONG AslTestLiveRequests();
// The tag list of the last AllocAslRequest as the requester read it, with
// TAG_IGNORE, TAG_SKIP and TAG_MORE already applied and TAG_DONE left off.
std::vector<TagItem> AslTestLastAllocationTags();
