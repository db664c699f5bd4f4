// The client's argument vector and environment, built during start-up.
#pragma once

namespace sup {

// Builds g.cmd and g.cmdpath from --command and the operands from
// first_operand on; a usage error when there is no command at all.
void build_client_command(int first_operand);

// Builds g.envp from g.env, when the list exists.
void prepare_environment();

} // namespace sup
