// Forced into every unit of the two extension modules (see CMakeLists.txt).
// The binding library calls functions that exist only in some interpreter
// versions, so a module built for one version would fail to load into
// another with an "undefined symbol" error instead of the binding library's
// own version check ("Python version mismatch: module was compiled for
// Python 3.X, ..."). Weak references let the module load, and that check,
// the first thing its initialisation does, refuses the foreign interpreter
// before anything could call a missing function. The names are those that
// builds for 3.10 to 3.13 reference and another of these versions lacks.
#ifndef TRIVEX_WEAK_PYTHON_SYMBOLS_H_
#define TRIVEX_WEAK_PYTHON_SYMBOLS_H_

#include <patchlevel.h>

#if PY_VERSION_HEX >= 0x030D0000
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#else
#pragma weak _PyThreadState_UncheckedGet
#endif

#endif  // TRIVEX_WEAK_PYTHON_SYMBOLS_H_
