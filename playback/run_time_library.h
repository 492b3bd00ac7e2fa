// SPDX-License-Identifier: MIT
#pragma once

// A C library opened at run time rather than linked. Each keeps the list of
// the functions it uses as an X-macro, which declares its table of pointers
// (QUAVERLY_RUN_TIME_POINTER) and names what load() looks up.

#include <dlfcn.h>

#include <type_traits>

namespace quaverly::run_time {

enum class Loaded {
    Missing,    // the library is not installed
    Incomplete, // it lacks a function the list names: an older version
    Complete,
};

// Opens `file` and fills each pointer that `forEachFunction` gives with the
// function of its name. `forEachFunction` is called with a finder to call
// as find(pointer, "name") for every function on the list.
template <typename ForEachFunction>
Loaded load(const char* file, ForEachFunction forEachFunction)
{
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return Loaded::Missing;
    bool complete = true;
    forEachFunction([&](auto& pointer, const char* name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(::dlsym(library, name));
        complete = complete && pointer != nullptr;
    });
    return complete ? Loaded::Complete : Loaded::Incomplete;
}

} // namespace quaverly::run_time

// One pointer of a library's table, typed as the library declares the function.
#define QUAVERLY_RUN_TIME_POINTER(name) decltype(&::name) name = nullptr;
