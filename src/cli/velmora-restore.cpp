// velmora-restore: the restore run without a window. It restores the discs of
// one drive with the options saved by the main window (backSettings.ini),
// prints each disc's progress on a terminal, answers the disc change prompt by
// its options, prints the run report at the end and tells by its exit status
// whether everything was restored.
#include "app/settingsstore.h"
#include "cli/consoleoperator.h"
#include "cli/jsonresults.h"
#include "drive/driveinfo.h"
#include "drive/foxburner.h"
#include "lang/languagelist.h"
#include "lang/messagetable.h"
#include "platform/displaytext.h"
#include "platform/failure.h"
#include "platform/paths.h"
#include "report/reportlist.h"
#include "restore/destinationchoice.h"
#include "restore/imagestack.h"
#include "restore/restorerun.h"
#include "restore/savedoptions.h"
#include "restore/splitfiles.h"
#include "robot/robotdiscovery.h"
#include "robot/robotlibrary.h"
#include "robot/robotsteps.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace velmora;

namespace {

// Exit statuses as the help text names them; main returns Restored only for a clean outcome, or
// after --help and --version.
enum ExitCode { Restored = 0, Failed = 1, BadArguments = 2 };

const char* const description =
    "Restores the discs of one drive, or disc image files, into a destination folder:\n"
    "\n"
    "  velmora-restore --to ~/restored --images photos2014.iso photos2015.iso\n"
    "\n"
    "Where the discs go and how each disc's folder is named come from the options\n"
    "below; what they leave open comes from the settings the main window saved\n"
    "(backSettings.ini, or the file --settings names).\n"
    "\n"
    "The progress of each disc is shown on one line when the output is a terminal;\n"
    "the run report is printed at the end and written to report.txt as the program does.\n"
    "\n"
    "On a drive served by a disc robot the robot loads each disc, unloads it to its output\n"
    "bin when restored and rejects a disc that was not; the run ends when the robot's input\n"
    "stack is empty (or after --discs discs). With --wait or --discs the run then waits for\n"
    "a disc put into the drive by hand.\n"
    "\n"
    "--images restores disc image files (ISO 9660 or UDF) in place of a drive's discs: each\n"
    "image is the next disc, in the order given, with the same options.\n"
    "\n"
    "--report writes the run report to a file of its own (two runs at once keep two\n"
    "reports); --json writes one JSON object per line for every disc as it ends and\n"
    "one for the run (see the manual page for the fields).\n"
    "\n"
    "Exit status: 0 when every disc and every file was restored, 1 when anything was\n"
    "not (a file, a join, an index database, a disc, a robot movement) or the run\n"
    "ended on an error or was stopped, 2 on bad arguments.";

// Prints the message on standard error and returns the code, so that a check can end main with
// return fail(...).
int fail(const QString& text, int code) {
    std::fprintf(stderr, "velmora-restore: %s\n", text.toLocal8Bit().constData());
    return code;
}

// Installed below as the handler for SIGINT, SIGTERM and SIGHUP; it only forwards to
// ConsoleOperator::interrupt.
void onInterrupt(int) {
    cli::ConsoleOperator::interrupt();
}

// The robot's steps with the command line's disc limit: once the last disc
// asked for is restored it goes to the output bin, and no other disc is loaded.
class LimitedRobotSteps : public robot::RobotRunSteps {
public:
    // A discLimit of 0 means no limit; the console's disc count is what the limit is checked
    // against.
    LimitedRobotSteps(robot::RobotLibrary& robots, char robotDrive, cli::ConsoleOperator& console,
                      report::ReportList& report, std::function<int()> mediumQuery, int discLimit)
        : RobotRunSteps(robots, robotDrive, console, report, std::move(mediumQuery)), console_(console),
          discLimit_(discLimit) {}

    // Before another disc is loaded, a reached limit ends the run instead. The last disc goes to
    // the output bin, and if that unload fails the result is EndWithReport, passed through fail.
    Result goNext() override {
        if (limitReached()) {
            // The last disc asked for goes to the output bin; a failure to take it there is the robot's.
            return unloadFinished() ? Result::End : fail(Result::EndWithReport);
        }
        return RobotRunSteps::goNext();
    }
    // The same limit check applies after a disc that was not restored: that disc is rejected
    // rather than unloaded, and no further disc is loaded.
    Result rejectAndNext() override {
        if (limitReached())
            return rejectUnrestored() ? Result::End : fail(Result::EndWithReport);
        return RobotRunSteps::rejectAndNext();
    }

private:
    // discs() counts discs whose copy started. With --discs 3, the limit is reached once the third
    // disc has begun, and the next step after that disc stops the run.
    bool limitReached() const { return discLimit_ > 0 && console_.discs() >= discLimit_; }

    cli::ConsoleOperator& console_;
    int discLimit_;
};

// The messages of the language chosen in the settings (or the first-start
// choice); the English file when that one cannot be read, and the built-in
// English messages where neither gives a message. A damaged language file is
// told once, apart from the run's own messages.
void loadMessages(lang::MessageTable& messages, int position) {
    // Messages about the language files go straight to standard error with control characters
    // escaped, apart from the run's report.
    const auto tell = [](const QString& text) {
        std::fprintf(stderr, "velmora-restore: %s\n",
                     platform::escapeControls(text).toLocal8Bit().constData());
    };
    // The hook is set before loading so that damage found while the file is read is told too.
    messages.setDamageHook(tell);
    const QString folder = platform::programFolder();
    const lang::LanguageList list = lang::readLanguageList(folder);
    // With no saved choice, the default position for the system's language is used.
    if (position < 0)
        position = lang::defaultLanguagePosition(lang::systemLanguageId());
    const QString english = QStringLiteral("English");
    // A position outside the list falls back to the English name.
    const QString name = list.names.value(position, english);
    QString error;
    if (messages.load(lang::languageFile(folder, name), &error))
        return;
    const QString unread = QStringLiteral("the language file %1.txt could not be read (%2)").arg(name, error);
    // The English file is tried a second time only when it was not the file that just failed.
    if (name != english && messages.load(lang::languageFile(folder, english))) {
        tell(unread + QStringLiteral("; the English file is used"));
        return;
    }
    tell(unread + QStringLiteral("; the built-in English messages are used"));
    // Empty lines leave the built-in English messages in force, and the damage hook is cleared.
    messages.setLines({});
    messages.setDamageHook({});
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-restore"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(description));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help."));
    const QCommandLineOption settings(QStringLiteral("settings"),
                                      QStringLiteral("The settings file to read instead of backSettings.ini "
                                                     "in the per-user data folder."),
                                      QStringLiteral("file"));
    const QCommandLineOption policy(QStringLiteral("policy"),
                                    QStringLiteral("What a copy does when a file of its name is there: "
                                                   "rename (the new copy, the default), overwrite or keep."),
                                    QStringLiteral("policy"), QStringLiteral("rename"));
    const QCommandLineOption discs(QStringLiteral("discs"),
                                   QStringLiteral("Restores at most n discs, waiting for each next disc."),
                                   QStringLiteral("n"));
    const QCommandLineOption wait(QStringLiteral("wait"),
                                  QStringLiteral("Waits for the next disc after each one, until Ctrl-C "
                                                 "(or --discs) ends the run. Without it, and without "
                                                 "--discs, the run stops after the first disc."));
    const QCommandLineOption reportOption(
        QStringLiteral("report"),
        QStringLiteral("Writes the run report to this file (as well as to "
                       "standard output) instead of report.txt in the per-user "
                       "data folder."),
        QStringLiteral("file"));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("Writes the results as JSON Lines to this file (- for standard "
                       "output): one object for every disc as it ends, one for the run."),
        QStringLiteral("file"));
    const QCommandLineOption manifest(
        QStringLiteral("manifest"),
        QStringLiteral("Writes a checksum manifest (SHA-256, as sha256sum reads it) "
                       "of every disc into manifests/ in the per-user data folder."));
    const QCommandLineOption salvage(
        QStringLiteral("salvage"),
        QStringLiteral("Restores the files of a damaged disc with zeros where sectors could not be read, "
                       "names them in the report and lists what was lost in damage-map.txt beside it "
                       "(without it, such files fail). The disc still counts as not fully restored."));
    const QCommandLineOption verify(
        QStringLiteral("verify"),
        QStringLiteral("Reads every restored file back from the disk and compares it "
                       "with the checksum taken while it was copied (implies "
                       "--manifest)."));
    const QCommandLineOption images(
        QStringLiteral("images"),
        QStringLiteral("Restores the disc image files (ISO 9660 or UDF) named in place of a drive, each "
                       "one as the next disc, in the order given."));
    const QCommandLineOption to(QStringLiteral("to"),
                                QStringLiteral("Restores every disc into this folder (made when it does not "
                                               "exist; its parent must)."),
                                QStringLiteral("folder"));
    const QCommandLineOption cdTo(
        QStringLiteral("cd-to"),
        QStringLiteral("Restores CDs into this folder (with --dvd-to and --bd-to: a "
                       "folder per disc kind)."),
        QStringLiteral("folder"));
    const QCommandLineOption dvdTo(QStringLiteral("dvd-to"),
                                   QStringLiteral("Restores DVDs into this folder."),
                                   QStringLiteral("folder"));
    const QCommandLineOption bdTo(QStringLiteral("bd-to"),
                                  QStringLiteral("Restores Blu-ray discs into this folder."),
                                  QStringLiteral("folder"));
    const QCommandLineOption byIndex(
        QStringLiteral("by-index"),
        QStringLiteral("Restores each file back to its original folder, as the disc's index database "
                       "records it, under this folder."),
        QStringLiteral("folder"));
    const QCommandLineOption discFolder(
        QStringLiteral("disc-folder"),
        QStringLiteral("Each disc's own folder: none, label (the volume label), label-time (label and "
                       "date-time) or serial (--prefix and a number)."),
        QStringLiteral("naming"));
    const QCommandLineOption prefix(QStringLiteral("prefix"),
                                    QStringLiteral("The serial folders' prefix (default Disc)."),
                                    QStringLiteral("text"));
    const QCommandLineOption firstNumber(
        QStringLiteral("first-number"),
        QStringLiteral("The first serial number; its digits set the width (default 00001)."),
        QStringLiteral("digits"));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Prints no progress line and no report (the report file "
                                                  "is still written)."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Shows the version."));
    parser.addOptions({help,         version,    settings, to,          cdTo,   dvdTo,   bdTo,
                       byIndex,      discFolder, prefix,   firstNumber, policy, discs,   wait,
                       reportOption, json,       quiet,    manifest,    verify, salvage, images});
    parser.addPositionalArgument(QStringLiteral("drive"), QStringLiteral("The letter of the source drive."),
                                 QStringLiteral("drive | --images FILE..."));

    // Parse errors, such as an unknown option or a missing value, end the program with status 2
    // before anything else runs.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText(), BadArguments);
    // Help and version print and exit with 0 without checking the other arguments.
    if (parser.isSet(help)) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return Restored;
    }
    if (parser.isSet(version)) {
        std::printf("velmora-restore %s\n", VELMORA_VERSION);
        return Restored;
    }
    const QStringList positional = parser.positionalArguments();
    const bool imageRun = parser.isSet(images);
    // With --images the positional arguments are the image files, not a drive letter.
    if (imageRun && positional.isEmpty())
        return fail(QStringLiteral("--images takes one or more image files"), BadArguments);
    // The image count itself becomes the disc limit below, so a limit from the command line is
    // refused.
    if (imageRun && (parser.isSet(wait) || parser.isSet(discs)))
        return fail(QStringLiteral("--images restores each image once; --wait and --discs do not apply"),
                    BadArguments);
    // A drive run takes exactly one positional argument of one letter: "e" is accepted and becomes
    // E, while "E:" or "EF" are refused.
    if (!imageRun &&
        (positional.size() != 1 || positional.at(0).size() != 1 || !positional.at(0).at(0).isLetter()))
        return fail(QStringLiteral("name one drive by its letter (see --help)"), BadArguments);
    const QChar letter =
        imageRun ? QChar(restore::ImageStack::driveLetter) : positional.at(0).at(0).toUpper();

    const QStringList policies{QStringLiteral("rename"), QStringLiteral("overwrite"), QStringLiteral("keep")};
    // The policy's place in the list is its code: rename 0, overwrite 1, keep 2.
    const int collision = policies.indexOf(parser.value(policy));
    if (collision < 0)
        return fail(QStringLiteral("--policy takes rename, overwrite or keep"), BadArguments);
    // 0: no limit. A manual drive stops after one disc unless told otherwise;
    // a robot drive restores its whole input stack.
    int discLimit = parser.isSet(wait) ? 0 : -1;
    // A value of -1 marks that neither --wait nor --discs was given; it is settled once it is
    // known whether a robot serves the drive. --discs wins over --wait, so --wait --discs 2 stops
    // after 2 discs.
    if (parser.isSet(discs)) {
        bool ok = false;
        discLimit = parser.value(discs).toInt(&ok);
        // Text that is not a whole number is refused, as are 0 and negative numbers.
        if (!ok || discLimit < 1)
            return fail(QStringLiteral("--discs takes a number of discs from 1 up"), BadArguments);
    }

    // The per-user data folder holds the default settings file, the report, the locks, the
    // manifests and the image bay.
    const QString dataFolder = platform::userDataFolder();
    const QString settingsFile =
        parser.isSet(settings) ? parser.value(settings) : dataFolder + QStringLiteral("/backSettings.ini");
    // Only a settings file named on the command line must exist; the default one may be missing.
    if (parser.isSet(settings) && !QFileInfo(settingsFile).isFile())
        return fail(QStringLiteral("no settings file %1").arg(settingsFile), BadArguments);
    app::SettingsStore store;
    store.setFileName(settingsFile);
    restore::SavedOptions saved;
    QString error;
    // A fresh account has no saved settings: the command line then says it all.
    if (QFileInfo::exists(settingsFile) && !store.load(saved, &error))
        std::fprintf(stderr, "velmora-restore: %s; the options keep their defaults\n",
                     error.toLocal8Bit().constData());

    // Where the discs go, as the command line says it, over the saved settings.
    restore::DestinationChoice choice;
    // An option that was not given stays empty rather than becoming an empty string, so the saved
    // setting is kept for it.
    const auto stated = [&parser](const QCommandLineOption& option) {
        return parser.isSet(option) ? std::optional<QString>(parser.value(option)) : std::nullopt;
    };
    choice.to = stated(to);
    choice.cdTo = stated(cdTo);
    choice.dvdTo = stated(dvdTo);
    choice.bdTo = stated(bdTo);
    choice.byIndex = stated(byIndex);
    choice.discFolder = stated(discFolder);
    choice.prefix = stated(prefix);
    choice.firstNumber = stated(firstNumber);
    QStringList statedFolders;
    // Both calls return a message only when something is wrong; the folders the first one collects
    // are passed to the second.
    if (const auto wrong = restore::applyDestinationChoice(saved.options, choice, &statedFolders))
        return fail(*wrong, BadArguments);
    if (const auto wrong = restore::makeStatedFolders(statedFolders))
        return fail(*wrong, BadArguments);

    lang::MessageTable messages;
    loadMessages(messages, saved.languagePosition);

    // Image files: a drive of the run's own holds each one in turn.
    restore::ImageStack imageStack;
    if (imageRun) {
        QString imageError;
        // A missing or unreadable image ends the program with status 2 before the drive library is
        // started.
        if (!imageStack.open(positional, dataFolder, &imageError))
            return fail(imageError, BadArguments);
        // Every image is one disc, so the run stops after the last one.
        discLimit = imageStack.count();
    }

    drive::TFoxBurnerSDK fox;
    fox.DLLName = QStringLiteral("FoxSDKU32w.dll");
    fox.setLibraryFolder(platform::programFolder());
    fox.setActive(true);
    // A library that cannot be loaded, or that cannot list its devices, is a failure of the run
    // (status 1), not of the arguments.
    if (fox.LastError() != 0)
        return fail(QStringLiteral("DLL Error:") + fox.LastErrorText(), Failed);
    if (!fox.GetDevices())
        return fail(QStringLiteral("Device Error:") + fox.LastErrorText(), Failed);
    restore::RunOptions options = saved.options;
    options.deviceIndex = drive::deviceIndexOf(fox, letter);
    // Device names are read at deviceIndex + 2, the numbering the loop below uses from 2 up to
    // DeviceCount inclusive.
    if (options.deviceIndex >= 0)
        options.deviceEntry = fox.deviceName(options.deviceIndex + 2);
    QStringList drives;
    for (int device = 2; device <= fox.DeviceCount(); ++device)
        drives.append(fox.deviceName(device));
    // An unknown drive letter is refused with status 2, and the message lists the drives there
    // are, or none.
    if (options.deviceIndex < 0)
        return fail(QStringLiteral("there is no drive %1; the drives are: %2")
                        .arg(letter)
                        .arg(drives.isEmpty() ? QStringLiteral("none") : drives.join(QStringLiteral(", "))),
                    BadArguments);
    options.policy = collision;
    // --verify implies --manifest; neither option can switch off what the saved settings turn on.
    if (parser.isSet(manifest) || parser.isSet(verify))
        options.manifest = true;
    if (parser.isSet(verify))
        options.verify = true;
    if (parser.isSet(salvage))
        options.salvage = true;

    // A drive served by a disc robot: the robot brings the discs.
    report::ReportList report;
    robot::RobotLibrary robots;
    robots.setLibraryFolder(platform::programFolder());
    QStringList robotIds, robotDrives;
    // Image runs skip robot discovery; the lines discovery produces go into the run's report.
    if (!imageRun)
        robot::discoverRobots(robots, dataFolder, 0, {robotIds, robotDrives},
                              [&report](const QString& line) { report.append(line); });
    // The drive belongs to a robot when its device name is among the drives discovery found; the
    // first character of that name is then the robot's drive letter.
    const bool robotRun = !imageRun && robot::findRobotDrive(options.deviceEntry, robotDrives) >= 0;
    options.autoLoad = robotRun;
    options.robotFlag = robotRun ? 1 : 0;
    options.robotDrive = robotRun ? options.deviceEntry.at(0).toLatin1() : 0;
    // An unsettled -1 becomes no limit on a robot drive, which restores its whole input stack, and
    // one disc on a manual drive.
    if (discLimit < 0)
        discLimit = robotRun ? 0 : 1;

    const QString reportFile =
        parser.isSet(reportOption) ? parser.value(reportOption) : dataFolder + QStringLiteral("/report.txt");
    cli::JsonResults results;
    if (parser.isSet(json)) {
        QString jsonError;
        // A results file that cannot be created is refused before any disc is touched.
        if (!results.open(parser.value(json), &jsonError))
            return fail(QStringLiteral("cannot write the results: ") + jsonError, BadArguments);
    }
    const QDateTime started = QDateTime::currentDateTime();

    // A dropped terminal (an ssh session that ends) stops the run as Ctrl-C does.
    std::signal(SIGINT, onInterrupt);
    // The handlers are installed only after the argument checks, so an interrupt before this point
    // ends the program in the default way.
    std::signal(SIGTERM, onInterrupt);
    std::signal(SIGHUP, onInterrupt);

    restore::RunCounters counters;
    restore::SplitRegistry splits;
    // With the results on standard output, the report and the progress line go
    // to standard error, so that standard output is JSON Lines alone.
    std::FILE* const reportOut =
        parser.isSet(quiet) ? nullptr : (results.onStandardOutput() ? stderr : stdout);
    // The progress line is drawn only when the report's stream is a terminal; quiet or redirected
    // output gets none.
    std::FILE* const progressOut = reportOut && ::isatty(fileno(reportOut)) ? reportOut : nullptr;
    cli::ConsoleOperator console(fox, options.deviceIndex, discLimit, progressOut);
    // On a robot run, --wait or --discs makes the console wait for a disc put in by hand once the
    // robot has none.
    if (robotRun)
        console.setRobotRun(parser.isSet(wait) || parser.isSet(discs));
    if (imageRun)
        console.setImages(imageStack,
                          {messages.line(77).value_or(QString()), messages.line(78).value_or(QString())});
    // The robot steps query the medium through the same device index, and they release the drive
    // with the +2 numbering used above.
    LimitedRobotSteps robot(
        robots, options.robotDrive, console, report,
        [&fox, &options] { return drive::getMediaInfo(fox, options.deviceIndex); }, discLimit);
    robot.setLetGo([&fox, &options] { return fox.ReleaseDevice(options.deviceIndex + 2); });
    // The data folder is made here because the lock folder and the manifests folder sit beneath
    // it.
    QDir().mkpath(dataFolder);
    restore::RestoreRun run(
        {
            .fox = fox,
            .report = report,
            .messages = messages,
            .counters = counters,
            .splits = splits,
            .reportFile = reportFile,
            .clock = {},
            // No window stays on its full bars here.
            .closeDelayMs = 0,
            .lockFolder = dataFolder + QStringLiteral("/locks"),
            .discEnded =
                [&](const restore::DiscRecord& record) {
                    // An image is named by its file; a disc that was not read, by the drive's reason.
                    const QString source =
                        imageRun ? imageStack.current() : options.deviceEntry.left(1) + u':';
                    // Only a disc that ended without a medium gets the drive's not-ready reason,
                    // so only its results line has a reason field.
                    const QString reason =
                        record.end == restore::DiscEnd::NoMedia ? fox.notReadyReason() : QString();
                    results.disc(record, source, reason);
                },
            .manifestFolder = dataFolder + QStringLiteral("/manifests"),
        },
        options, console, robot);
    // The status stays Failed until the run ends cleanly, so a thrown Failure leaves it at 1.
    int status = Failed;
    restore::RunOutcome outcome;
    try {
        // On an image run, this names the first image before the run begins; each later image is
        // named by nextImage.
        console.announceImage();
        // An image run gives restoreImages the step that loads each next image; a drive run goes
        // through startBtnClick.
        outcome = imageRun ? restore::restoreImages(run, [&console] { return console.nextImage(); })
                           : run.startBtnClick();
        status = outcome.clean() ? Restored : Failed;
    } catch (const Failure& failure) {
        // The outcome is marked as failed so that the report, the summary and the results line
        // below still follow.
        outcome.end = restore::RunEnd::WorkerFailed;
        std::fprintf(stderr, "velmora-restore: %s\n", failure.text().toLocal8Bit().constData());
    }
    // Whatever ended the run, the report file holds every line of it; a run
    // refused for a busy drive leaves the report of the run that holds it alone.
    QString reportError;
    // A failed write of the report is told, but it does not change the exit status.
    if (outcome.end != restore::RunEnd::DriveBusy && !report.writeFile(reportFile, &reportError))
        std::fprintf(stderr, "velmora-restore: the report could not be written: %s\n",
                     reportError.toLocal8Bit().constData());
    // The report lines are printed after the run, on standard output or standard error as chosen
    // above, and not at all with --quiet.
    if (reportOut) {
        for (const QString& line : report.lines())
            std::fprintf(reportOut, "%s\n", line.toLocal8Bit().constData());
        std::fflush(reportOut);
    }
    if (outcome.end == restore::RunEnd::FolderMissing) {
        // Each folder the options need but lack is told; an empty entry means that no folder was
        // set.
        for (const QString& folder : restore::missingDestinationFolders(options)) {
            if (folder.isEmpty())
                std::fprintf(stderr, "velmora-restore: no destination folder is set: give one with --to "
                                     "(see --help)\n");
            else
                std::fprintf(stderr, "velmora-restore: the destination folder %s does not exist\n",
                             platform::escapeControls(folder).toLocal8Bit().constData());
        }
    }
    // Only a run that was not clean gets this summary on standard error, and it appears even with
    // --quiet.
    if (status != Restored) {
        // An image stays where it is: only a drive's disc has a place to tell.
        const QString place = imageRun || outcome.discPlace.isEmpty()
                                  ? QString()
                                  : QStringLiteral("; the last disc is in the ") + outcome.discPlace;
        std::fprintf(stderr, "velmora-restore: not everything was restored: %s%s\n",
                     cli::runReason(outcome).toLocal8Bit().constData(), place.toLocal8Bit().constData());
    }
    // Every run that gets this far writes its results line; without --json, write does nothing.
    results.run(options.deviceEntry, outcome, status, splits.incompleteSets(), reportFile, started,
                QDateTime::currentDateTime());
    // The robot library is closed last, after every step that might use it.
    robots.KQ_Robots_Close();
    return status;
}
