// Where the tool finds its conversion module by default: a directory named relative to the
// tool's own executable, so that an installation works wherever its prefix is put and a
// build tree works where it was built. No absolute path is compiled in.
#pragma once

#include <string>

namespace pckconv {

// The module directory beside this executable ("<its directory>/<relative path>"), or an
// empty string when the executable's own location cannot be found.
std::string module_dir_beside_program();

}  // namespace pckconv
