// The version and the handover note. Each program links this file itself, built with its own
// AGENT_VERSION; the note is an ELF note in a note segment, so a running agent reads it from
// the file (handover::ReadProgram) without running the program.
#include "cmd/agent/version.h"

#include "internal/handover/handover.h"

#ifndef AGENT_VERSION
#error "AGENT_VERSION names the program's version"
#endif

namespace cmd {

std::string_view ProgramVersion() { return AGENT_VERSION; }

}  // namespace cmd

// The note's name, type and format below are handover::kNoteName, kNoteType and kFormat.
static_assert(handover::kFormat == 2 && handover::kNoteType == 0x484f5652);
asm(".pushsection .note.brackwell.handover, \"a\", @note\n"
    ".balign 4\n"
    ".long 2f - 1f\n"  // name size
    ".long 4f - 3f\n"  // description size
    ".long 0x484f5652\n"
    "1: .asciz \"brackwell\"\n"
    "2: .balign 4\n"
    "3: .long 2\n"  // the record format read
    ".asciz \"" AGENT_VERSION
    "\"\n"
    "4: .balign 4\n"
    ".popsection\n");
