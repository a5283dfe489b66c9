#include "app/command_table.hpp"

namespace veltrok {

// INTERIM: the role tasks are not built yet. Until then start_agent and
// connect_to accept their arguments and start nothing, end_session only
// clears the session slots, and the two commands that need a session or a
// request answer with the errors they give when there is none. The argument
// lists are final, so the bridge checks exactly what the real commands take.
CommandTable make_command_table(AppState& state) {
  using P = ParamSpec;
  using T = ParamType;
  CommandTable table;
  table.push_back({"start_agent", {}, [](CommandArgs, AppHandle) -> Task<Result<void>> { co_return ok(); }});
  table.push_back({"connect_to",
                   {P{"target", T::string, true}, P{"technician", T::string, true}, P{"view_only", T::boolean, true}},
                   [](CommandArgs, AppHandle) -> Task<Result<void>> { co_return ok(); }});
  table.push_back({"respond_request", {P{"accepted", T::boolean, true}},
                   [&state](CommandArgs, AppHandle) -> Task<Result<void>> {
                     auto pending = co_await state.pending_request->exchange(std::nullopt);
                     if (!pending) co_return fail("nenhum pedido");
                     co_return ok();
                   }});
  table.push_back({"end_session", {}, [&state](CommandArgs, AppHandle app) -> Task<Result<void>> {
                     co_await state.sharing->store(false);
                     co_await state.active_session->store(std::nullopt);
                     app.emit("session://ended", nullptr);
                     co_return ok();
                   }});
  table.push_back({"send_input",
                   {P{"kind", T::string, true}, P{"x", T::number, false}, P{"y", T::number, false},
                    P{"button", T::string, false}, P{"action", T::string, false}, P{"key", T::string, false},
                    P{"text", T::string, false}},
                   [&state](CommandArgs, AppHandle) -> Task<Result<void>> {
                     if (!co_await state.active_session->load()) co_return fail("sem sessão");
                     co_return ok();
                   }});
  return table;
}

}  // namespace veltrok
