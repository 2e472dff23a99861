// Switches of a repository's head in this process: begun and ended, over
// every instance and repository. A read that began with none under way and
// finds none begun since it began did not race a switch's head, backends
// or reset, so it saw one state of every repository it read. Counted by
// `RepoGates::RepoSwitch` for its life. A switch of another instance only
// makes such a read be done again, which is harmless.
#pragma once

#include <cstdint>

namespace vorn::core::switch_counts {

struct Mark {
  std::uint64_t begun = 0;
  std::uint64_t ended = 0;
  // No switch was under way.
  bool quiet() const { return begun == ended; }
};

// The counts now.
Mark mark();
// `mark` was quiet and no switch began since.
bool none_since(Mark mark);

void begin();
void end();

}  // namespace vorn::core::switch_counts
