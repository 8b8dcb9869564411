#include "commands/dispatcher.h"

#include "windows/settings_window.h"
#include "windows/stage_window.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "commands/avatar_file.h"
#include "commands/shell.h"
#include "input/capture.h"
#include "obs_server/commands.h"

namespace vz {

CommandTable& CommandTable::add(std::string name, CommandKind kind, CommandBody body) {
    if (!body) throw std::logic_error("command " + name + " has no body");
    auto [it, inserted] = entries_.try_emplace(std::move(name), CommandEntry{kind, std::move(body)});
    if (!inserted) throw std::logic_error("command " + it->first + " registered twice");
    return *this;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

void SerialTasks::post(fw::Runtime& rt, fw::Invocation inv, CommandBody body) {
    {
        std::lock_guard lock(mutex_);
        if (busy_) {
            waiting_.push_back({std::move(inv), std::move(body)});
            return;
        }
        busy_ = true;
    }
    start(rt, std::move(inv), std::move(body));
}

void SerialTasks::start(fw::Runtime& rt, fw::Invocation inv, CommandBody body) {
    fw::spawn_command_task(rt, std::move(inv),
                           [self = shared_from_this(), &rt, body = std::move(body)](fw::Invocation& call) {
                               // The next call starts however this one ends.
                               struct Next {
                                   SerialTasks& tasks;
                                   fw::Runtime& rt;
                                   ~Next() { tasks.finished(rt); }
                               } next{*self, rt};
                               body(call);
                           });
}

void SerialTasks::finished(fw::Runtime& rt) {
    Waiting next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    start(rt, std::move(next.inv), std::move(next.body));
}

bool invoke_handler(const CommandTable& table, fw::Runtime& runtime, fw::Invocation inv) {
    // A call must always have somewhere to send its answer, even a dropped one.
    if (!inv.reply) inv.reply = std::make_shared<fw::Reply>(nullptr);

    const CommandEntry* entry = table.find(inv.name);
    if (!entry) {
        inv.reply->reject("Command " + inv.name + " not found");
        return false;
    }
    if (entry->kind == CommandKind::serial) {
        table.serial_->post(runtime, std::move(inv), entry->body);
        return true;
    }
    if (entry->kind == CommandKind::task) {
        // The task reads its own arguments, so an argument error reaches the page from there.
        fw::spawn_command_task(runtime, std::move(inv), entry->body);
        return true;
    }
    try {
        entry->body(inv);
    } catch (const std::exception& e) {
        // CommandError from command_arg lands here before the body has done anything;
        // the reply drops the text when the body had already answered.
        inv.reply->reject(e.what());
    } catch (...) {
        inv.reply->reject("command " + inv.name + " failed");
    }
    // A body that returns without answering (and kept no copy of the reply) is
    // rejected by the Reply itself when `inv` goes out of scope, before we return.
    return true;
}

CommandTable default_command_table() {
    CommandTable table;
    commands::register_shell_commands(table);  // app_info, open_link, open_system_settings, open_data_folder
    register_settings_commands(table);         // settings_open
    obs::register_obs_commands(table);         // obs_info, obs_set_project, obs_put_image, obs_levels, obs_camera
    register_stage_commands(table);            // stage_open, stage_close, stage_is_open, stage_set_on_top
    commands::register_avatar_file_commands(table);  // import_avatar, export_avatar
    input::register_input_commands(table);     // input_start, input_stop
    return table;
}

}  // namespace vz
