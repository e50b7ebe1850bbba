/* The version check of AFL++'s GCC plugin, for the plugin copy that scripts/fuzz prepares.
 *
 * Debian's afl++ package builds its GCC plugin against the GCC of its day and refuses any GCC
 * whose configuration text differs by a single byte. Debian's later rebuilds of the same GCC
 * release (12.2.0-14 -> 12.2.0-14+deb12u1) differ only in the package label and in the folder
 * that the packages were built in, so the plugin refuses a compiler it fits. scripts/fuzz renames
 * the plugin's call of GCC's plugin_default_version_check to this function, loaded beside the
 * compiler with LD_PRELOAD. It accepts exactly what GCC's check accepts, except that it ignores
 * the package label (--with-pkgversion='...') and the build folders (/build/<folder>/) in the
 * configuration text: the same release, date, phase and revision, configured alike. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct plugin_gcc_version {
  const char *basever, *datestamp, *devphase, *revision, *configuration_arguments;
};

/* The configuration text without --with-pkgversion='...' and with every "/build/<folder>/"
 * written "/build//". */
static char *normalised(const char *text) {
  static const char label[] = "--with-pkgversion='";
  size_t n = strlen(text);
  char *out = malloc(n + 1);
  size_t o = 0;
  if (!out) return NULL;
  for (size_t i = 0; i < n;) {
    if (strncmp(text + i, label, sizeof label - 1) == 0) {
      const char *end = strchr(text + i + sizeof label - 1, '\'');
      if (end) {
        i = (size_t)(end - text) + 1;
        continue;
      }
    }
    if (strncmp(text + i, "/build/", 7) == 0) {
      const char *slash = strchr(text + i + 7, '/');
      const char *blank = strchr(text + i + 7, ' ');
      if (slash && (!blank || slash < blank)) {
        memcpy(out + o, "/build/", 7);
        o += 7;
        i = (size_t)(slash - text);
        continue;
      }
    }
    out[o++] = text[i++];
  }
  out[o] = '\0';
  return out;
}

int vpnombrix_afl_gcc_version_ok(const struct plugin_gcc_version *gcc,
                                 const struct plugin_gcc_version *plugin) {
  if (!gcc || !plugin) return 0;
  if (strcmp(gcc->basever, plugin->basever) || strcmp(gcc->datestamp, plugin->datestamp) ||
      strcmp(gcc->devphase, plugin->devphase) || strcmp(gcc->revision, plugin->revision)) {
    return 0;
  }
  char *a = normalised(gcc->configuration_arguments);
  char *b = normalised(plugin->configuration_arguments);
  int same = a && b && strcmp(a, b) == 0;
  if (!same) {
    fprintf(stderr, "afl version check: GCC configured otherwise than the plugin's GCC\n");
  }
  free(a);
  free(b);
  return same;
}
