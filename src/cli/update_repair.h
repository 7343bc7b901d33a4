// The first thing a start-up road does: an update that a crash or a kill cut short in the
// middle of its swaps is undone before the program looks for its modules, since the swaps
// may have moved the client tree, and with it the modules, or the running executable itself.
#pragma once

namespace parlomo::cli {

// Repairs an interrupted update and logs what it restored and what it removed. When the
// repair put anything back, the running executable may be the one it has just replaced: the
// process then starts again, with the same arguments, from the program's restored path. A
// repair that fails, or a restart that cannot be made, is logged and the road goes on, unless
// the program's path is gone: the repair took back a first installation, and the road ends
// with a RuntimeError saying so.
void repair_interrupted_update_at_start(char** argv);

}  // namespace parlomo::cli
