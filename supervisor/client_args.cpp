/*
 * Turns the start-up settings in g into null-terminated vectors: the command's words and then the
 * operands become g.cmd, with g.cmdpath kept as the plain path, and g.env becomes g.envp.
 */
#include "client_args.h"

#include <cstdlib>

#include "alloc.h"
#include "diag.h"
#include "ident.h"
#include "seq.h"
#include "state.h"
#include "text.h"

namespace sup {

namespace {

char **new_vector(size_t slots)
{
	return diag_need(static_cast<char **>(calloc(slots, sizeof(char *))));
}

char *copy_or_die(const char *s)
{
	return diag_need(alloc_strdup(s));
}

} // namespace

void build_client_command(int first_operand)
{
	diag_debug(2, "constructing command line arguments for the client");
	Seq *words = nullptr;
	if (g.command)
		words = diag_need(text_split(g.command, " "));
	size_t nwords = words ? size_t(seq_length(words)) : 0;
	size_t noperands = first_operand < g.ac ? size_t(g.ac - first_operand) : 0;
	// The extra slot stays null from calloc and ends the vector: two words and three operands take
	// six slots. With neither, g.cmd[0] is that null, which the check below relies on.
	g.cmd = new_vector(nwords + noperands + 1);
	size_t n = 0;
	for (size_t i = 0; i < nwords; ++i)
		g.cmd[n++] = copy_or_die(
			text_data(static_cast<Text *>(seq_item(words, ssize_t(i)))));
	for (size_t i = 0; i < noperands; ++i)
		g.cmd[n++] = g.av[first_operand + i];
	seq_release(words);

	diag_debug(2, "checking the client command");
	if (!g.cmd[0])
		ident_usage("Invalid arguments: no command supplied");
	// With a name, cmd[0] becomes a title such as "web: /bin/srv", so cmdpath takes over the
	// untitled string first.
	if (g.name) {
		g.cmdpath = g.cmd[0];
		if (asprintf(&g.cmd[0], "%s: %s", g.name, g.cmdpath) == -1)
			diag_out_of_memory();
	} else {
		g.cmdpath = copy_or_die(g.cmd[0]);
	}
}

void prepare_environment()
{
	diag_debug(1, "prepare_environment()");
	if (!g.env)
		return;
	size_t n = size_t(seq_length(g.env));
	g.envp = new_vector(n + 1);
	for (size_t i = 0; i < n; ++i)
		g.envp[i] = copy_or_die(
			static_cast<const char *>(seq_item(g.env, ssize_t(i))));
}

} // namespace sup
