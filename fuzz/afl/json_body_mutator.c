/* AFL++ custom mutator of the json_body target (scripts/fuzz loads it beside AFL++'s own
 * mutations): it nests a server list deeper, which byte-level mutations hardly do, since a
 * deeper list needs a balanced pair of insertions far apart and coverage rewards depth only at
 * a few counts. It picks an array of objects ("[{") and wraps its content as the cities of a new
 * entry, one to 32 times (coverage rewards depth only at 4, 8, 16, 32 and 128 repeats of a
 * step, so a step between two of those must be made at once): [A] becomes [{"cities":[A]}]. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  uint8_t *buf;
  size_t size;
  unsigned seed;
} state_t;

void *afl_custom_init(void *afl, unsigned int seed) {
  (void)afl;
  state_t *s = calloc(1, sizeof *s);
  if (s) s->seed = seed;
  return s;
}

/* The index of the bracket that closes the one at open, or 0 when there is none. */
static size_t matching(const uint8_t *b, size_t n, size_t open) {
  size_t depth = 0;
  int in_string = 0, escaped = 0;
  for (size_t i = open; i < n; ++i) {
    const uint8_t c = b[i];
    if (in_string) {
      if (escaped) escaped = 0;
      else if (c == '\\') escaped = 1;
      else if (c == '"') in_string = 0;
      continue;
    }
    if (c == '"') in_string = 1;
    else if (c == '[' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && --depth == 0) return c == ']' ? i : 0;
  }
  return 0;
}

size_t afl_custom_fuzz(void *data, uint8_t *in, size_t in_size, uint8_t **out, uint8_t *add,
                       size_t add_size, size_t max_size) {
  (void)add;
  (void)add_size;
  state_t *s = data;
  static const char head[] = "{\"cities\":[";
  static const char tail[] = "]}";
  const size_t grow = sizeof head - 1 + sizeof tail - 1;
  const int times = 1 + rand_r(&s->seed) % 32;
  size_t n = in_size;
  uint8_t *b = malloc(n + (size_t)times * grow + 1);
  if (!b) return 0;
  memcpy(b, in, n);
  for (int t = 0; t < times && n + grow <= max_size; ++t) {
    size_t candidates = 0;
    for (size_t i = 0; i + 1 < n; ++i) candidates += b[i] == '[' && b[i + 1] == '{';
    if (candidates == 0) break;
    size_t pick = (size_t)rand_r(&s->seed) % candidates, open = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (b[i] == '[' && b[i + 1] == '{' && pick-- == 0) {
        open = i;
        break;
      }
    }
    const size_t close = matching(b, n, open);
    if (close == 0) break;
    memmove(b + close + grow, b + close, n - close);
    memcpy(b + close + sizeof head - 1, tail, sizeof tail - 1);
    memmove(b + open + 1 + sizeof head - 1, b + open + 1, close - open - 1);
    memcpy(b + open + 1, head, sizeof head - 1);
    n += grow;
  }
  free(s->buf);
  s->buf = b;
  s->size = n;
  *out = b;
  return n;
}

void afl_custom_deinit(void *data) {
  state_t *s = data;
  free(s->buf);
  free(s);
}
