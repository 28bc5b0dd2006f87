// Prints each sentence of the outcome table that a person can be shown, one a line after the
// outcome's identifier and a tab: the rows that are told, with and without a hidden name. A
// test looks for each in tovrin-erase's manual page, so that the two cannot drift apart.

#include <cstdio>

#include "cli/Json.h"
#include "erasure/Outcome.h"

int main() {
    for (size_t i = 0; i < core::outcomeCount(); ++i) {
        const auto step = core::EraseStep(i);
        const core::Outcome& row = core::outcomeOf(step);
        if (row.told) {
            std::printf("%s\t%s\n", cli::outcomeId(step).c_str(), row.sentence);
            if (row.withHidden)
                std::printf("%s\t%s\n", cli::outcomeId(step).c_str(), row.withHidden);
        }
    }
    return 0;
}
