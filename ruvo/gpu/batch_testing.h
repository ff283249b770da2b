// For tests: a renderer that draws every cover with a draw of its own, as it
// did before covers of one colour were batched, to compare the two.
#pragma once

#include "ruvo/gpu/gpu.h"

namespace ruvo::gpu::testing {

// Turns the batching of single-colour covers off for `g`, a renderer made by
// New or NewWithDevice.
void DrawEachCoverAlone(GPU& g);

}  // namespace ruvo::gpu::testing
