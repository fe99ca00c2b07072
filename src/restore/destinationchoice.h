// A run's destination as a person states it (velmora-restore's options, the
// window's image restore) laid over the options saved by the main window: one
// folder for every disc, a folder per disc kind, or the disc's original folders
// through its index database, and how each disc's own folder is named. What is
// not stated keeps its saved value, so that a run from the saved settings alone
// is unchanged.
#pragma once

#include "restore/restorerun.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace velmora::restore {

struct DestinationChoice {
    std::optional<QString> to;                // one folder for all discs
    std::optional<QString> cdTo, dvdTo, bdTo; // a folder per disc kind
    std::optional<QString> byIndex;           // the original folders, through the disc's index
    std::optional<QString> discFolder;        // none, label, label-time or serial
    std::optional<QString> prefix;            // the serial naming's prefix
    std::optional<QString> firstNumber;       // the serial naming's first number (its digits set the width)

    bool empty() const {
        return !to && !cdTo && !dvdTo && !bdTo && !byIndex && !discFolder && !prefix && !firstNumber;
    }
};

// Lays choice over options. On a contradiction (two modes, a disc folder in
// index mode) or a value that cannot be used, returns the reason and leaves
// options as they were. *statedFolders receives the folders the choice names,
// absolute, which the run may make when they do not exist yet.
std::optional<QString> applyDestinationChoice(RunOptions& options, const DestinationChoice& choice,
                                              QStringList* statedFolders);

// Makes each folder that does not exist yet (its parent must); the reason of
// the first that cannot be made.
std::optional<QString> makeStatedFolders(const QStringList& folders);

// The destination folders the options' mode needs that do not exist (an
// empty text for one that is not set at all).
QStringList missingDestinationFolders(const RunOptions& options);

} // namespace velmora::restore
