// The set-up of the targets whose code logs: nothing below panic is written,
// so that a run prints only what the fuzzer says. Included by the target's one
// source file, as it defines libFuzzer's LLVMFuzzerInitialize.
#pragma once

#include "common/log/log.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    nuv::log::SetLevel(nuv::log::Level::Panic);
    return 0;
}
