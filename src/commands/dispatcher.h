// The program's single command handler: finds a command's body by its exact name and
// runs it at once or as a task. Every call is answered exactly once.
#pragma once

#include <cstddef>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command.h"
#include "framework/runtime.h"

namespace vz {

// At-once bodies run on the delivering thread and answer before invoke_handler returns.
// Task bodies wait for something (a dialog, a window being built) and run on the
// asynchronous run time instead, so they never hold the GTK main thread.
// Serial bodies are tasks that run one after another in the order their calls
// arrived, each call of the group waiting for the one before to finish (a stop then
// stops what the start before it started).
enum class CommandKind { at_once, task, serial };

// The queue behind the serial commands of one table.
class SerialTasks;

// A body reads its arguments with command_arg / command_state (which throw
// CommandError) and answers through resolve_command / reject_command. An exception
// that escapes the body becomes the call's rejection.
using CommandBody = std::function<void(fw::Invocation&)>;

// The rejection of a body that needs the application when the call came without one.
inline constexpr const char* kNoAppText = "the application is not available";

class SerialTasks : public std::enable_shared_from_this<SerialTasks> {
public:
    void post(fw::Runtime& rt, fw::Invocation inv, CommandBody body);

private:
    void start(fw::Runtime& rt, fw::Invocation inv, CommandBody body);
    void finished(fw::Runtime& rt);

    struct Waiting {
        fw::Invocation inv;
        CommandBody body;
    };
    std::mutex mutex_;
    std::deque<Waiting> waiting_;
    bool busy_ = false;
};

struct CommandEntry {
    CommandKind kind;
    CommandBody body;
};

class CommandTable {
public:
    // Registering a name twice is a programming error (std::logic_error).
    CommandTable& add(std::string name, CommandKind kind, CommandBody body);
    // Exact, byte-for-byte lookup: no case folding, no trimming. Null when absent.
    const CommandEntry* find(std::string_view name) const;
    std::vector<std::string> names() const;  // sorted
    std::size_t size() const { return entries_.size(); }

private:
    std::map<std::string, CommandEntry, std::less<>> entries_;
    std::shared_ptr<SerialTasks> serial_ = std::make_shared<SerialTasks>();

    friend bool invoke_handler(const CommandTable&, fw::Runtime&, fw::Invocation);
};

// True when the name is in the table; the body then owns the answer. False for any
// other name, and the call is rejected with "Command <name> not found".
bool invoke_handler(const CommandTable& table, fw::Runtime& runtime, fw::Invocation inv);

// Every command whose body exists in this build.
CommandTable default_command_table();

}  // namespace vz
