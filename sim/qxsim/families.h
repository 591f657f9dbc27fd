// Command families the firmware answers, one source file each. Every
// adapter registers them all when it is built.
#pragma once

namespace qxsim {

class Adapter;

// F0: adapter information (F0 01).
void registerAdapterFamily(Adapter& adapter);

}  // namespace qxsim
