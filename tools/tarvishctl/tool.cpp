#include "tool.hpp"

namespace tarvishctl {

Cli::Cli(std::optional<std::string> command, const std::string &version)
    : root_("Look at and change the EPON stack driver's settings through libtarvish.", "tarvishctl"),
      command_(std::move(command))
{
    // Unknown words are collected, not thrown, so that the message can name
    // them; one subcommand per level keeps a value that happens to be a
    // command's name (hexdump status) a value.
    root_.allow_extras();
    root_.require_subcommand(0, 1);
    root_.get_formatter()->label("SUBCOMMAND", "COMMAND");
    root_.get_formatter()->label("Subcommands", "Commands");
    root_.footer("Numbers are decimal or 0x hexadecimal. Exit status: 0 done, 1 refused by the driver, "
                 "2 bad input (nothing sent), 3 the device or a system call failed.\n"
                 "Every level has --help; docs/tarvishctl.md has the whole reference.");
    for (const GlobalOption &o : globalOptions) {
        const std::string names = o.shortName ? std::string(o.shortName) + "," + o.name : o.name;
        if (o.flag)
            root_.add_flag(names, globals_.*o.flag, o.help);
        else
            root_.add_option(names, globals_.*o.text, o.help)->type_name(o.value);
    }
    root_.set_version_flag("--version", version, "Print the tool's version and the library's it was built with");
    root_.add_flag("--completion", globals_.completion)->group("");
}

const GlobalOption *globalOption(std::string_view arg)
{
    const std::string_view name = arg.substr(0, arg.find('='));
    for (const GlobalOption &o : globalOptions)
        if (name == o.name || (o.shortName && arg == o.shortName))
            return &o;
    return nullptr;
}

CLI::App &Cli::group(CLI::App &parent, const std::string &name, const std::string &help,
                     const std::string &noun)
{
    CLI::App *g = parent.add_subcommand(name, help);
    g->footer("");
    groups_[g] = noun;
    return *g;
}

void Cli::family(const std::string &name, const std::string &help,
                 const std::function<void(Cli &, CLI::App &)> &build)
{
    CLI::App &g = group(root_, name, help);
    if (command_ && *command_ != name)
        hollow_.insert(&g);
    else
        build(*this, g);
}

CLI::App &Cli::leaf(CLI::App &parent, const std::string &name, const std::string &help)
{
    CLI::App *l = parent.add_subcommand(name, help);
    l->footer("");
    return *l;
}

void Cli::plan(CLI::App &leaf, std::function<Plan()> prepare)
{
    leaves_[&leaf] = std::move(prepare);
}

std::string &Cli::arg(CLI::App &leaf, const std::string &name, const std::string &help,
                      std::vector<std::string> words)
{
    std::string &s = strings_.emplace_back();
    CLI::Option *o = leaf.add_option(name, s, help)->required()->type_name("");
    if (!words.empty())
        words_[o] = std::move(words);
    return s;
}

std::string &Cli::optionalArg(CLI::App &leaf, const std::string &name, const std::string &help)
{
    std::string &s = strings_.emplace_back();
    leaf.add_option(name, s, help)->type_name("");
    return s;
}

std::vector<std::string> &Cli::args(CLI::App &leaf, const std::string &name, const std::string &help)
{
    std::vector<std::string> &v = lists_.emplace_back();
    leaf.add_option(name, v, help)->expected(0, CLI::detail::expected_max_vector_size)->type_name("");
    return v;
}

std::string &Cli::option(CLI::App &leaf, const std::string &flag, const std::string &value,
                         const std::string &help)
{
    std::string &s = strings_.emplace_back();
    leaf.add_option(flag, s, help)->type_name(value);
    return s;
}

bool Cli::isGroup(const CLI::App *app) const
{
    return app == &root_ || groups_.count(app) != 0;
}

std::string Cli::noun(const CLI::App *group) const
{
    if (group == &root_)
        return "command";
    auto it = groups_.find(group);
    return it == groups_.end() ? "verb" : it->second;
}

const std::function<Plan()> *Cli::prepare(const CLI::App *app) const
{
    auto it = leaves_.find(app);
    return it == leaves_.end() ? nullptr : &it->second;
}

const std::vector<std::string> *Cli::words(const CLI::Option *positional) const
{
    auto it = words_.find(positional);
    return it == words_.end() ? nullptr : &it->second;
}

void narrate(const Call &call)
{
    if (!tarvish_logLevelIsEnabled(1))
        return;
    if (call.failed())
        std::fprintf(stderr, "tarvishctl: %s -> %d (%s)\n", call.operation.c_str(), call.rc,
                     call.message().c_str());
    else
        std::fprintf(stderr, "tarvishctl: %s -> %d\n", call.operation.c_str(), call.rc);
}

} // namespace tarvishctl
