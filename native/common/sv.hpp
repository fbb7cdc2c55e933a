// Shared binding layer of the sorvane native modules: every module includes this one
// header, which gathers the layer's parts by concern.
#pragma once

#include "common/ref.hpp"       // owned references, interned names, set-aside errors
#include "common/args.hpp"      // argument parsing and its messages
#include "common/calls.hpp"     // globals, calls, logging, `with`, iteration, caches
#include "common/module.hpp"    // module, function and class setup, declared bindings
#include "common/text.hpp"      // text on code points, folding, code-unit dispatch
