/* A stand-in for libgpiod's version-1 interface, for the GPIODEV driver's
 * tests: chips and lines live in memory and are set up and inspected through
 * the fake_gpiod_* calls. It offers exactly the calls the driver looks up,
 * with the meanings the driver relies on: failures answer NULL or -1 with
 * errno, line values are logical (active-low applied by the library). */
#include <errno.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FAKE_MAX_CHIPS 8
#define FAKE_MAX_LINES 64

/* The caller fills this in, so the order and types of the fields must match libgpiod's own struct. */
struct gpiod_line_request_config {
  const char *consumer;
  int request_type;
  int flags;
};

/* These are the numbers of libgpiod version 1, as the caller passes them. */
enum { REQ_INPUT = 2, REQ_OUTPUT = 3 };
enum { FLAG_ACTIVE_LOW = 4 };

/* Callers hold pointers straight into the chip table, so a line's state outlives the chip handle
   it was fetched through. The chip index leads back to the owner, whose removal makes requests,
   reads and writes fail. */
struct gpiod_line {
  int chip;
  unsigned offset;
  char name[64];
  int used_elsewhere; /* held by the kernel or another program */
  int requested;
  int type;           /* last request type */
  int flags;          /* last request flags */
  char consumer[64];  /* last consumer, "" for none */
  int value;          /* logical output value */
  int raw_input;      /* level on the pin when it is an input */
  /* Stays in force until it is set back to 0. */
  int fail_request;   /* errno for the next requests, 0 for none */
};

/* "present" marks the slot as taken, "removed" simulates an unplugged chip. A removed chip keeps
   its slot and lines, so it can be brought back as it was. */
struct fake_chip {
  int present;
  int removed;
  char path[256];
  char name[64];
  char label[64];
  unsigned nlines;
  struct gpiod_line lines[FAKE_MAX_LINES];
};

/* Allocated anew for each open, so two opens of one chip give two handles, and each needs its own
   close. */
struct gpiod_chip {
  int index;
};

static struct fake_chip chips[FAKE_MAX_CHIPS];
/* Goes up with each successful open and down with each close; a value above 0 at the end of a test
   means a handle was not closed. */
static int open_chips;

/* ---- control calls of the tests ---- */

void fake_gpiod_reset(void) {
  /* All zero is the empty state: no slot taken, no names, nothing requested. */
  memset(chips, 0, sizeof chips);
  open_chips = 0;
}

/* Answers the slot index that the other control calls take as "chip", or -1 when all slots are
   taken. A line count above the maximum is cut: 100 becomes 64. */
int fake_gpiod_add_chip(const char *path, const char *name, const char *label, unsigned nlines) {
  for (int i = 0; i < FAKE_MAX_CHIPS; ++i) {
    if (chips[i].present) continue;
    struct fake_chip *c = &chips[i];
    memset(c, 0, sizeof *c);
    c->present = 1;
    snprintf(c->path, sizeof c->path, "%s", path);
    snprintf(c->name, sizeof c->name, "%s", name);
    snprintf(c->label, sizeof c->label, "%s", label);
    c->nlines = nlines > FAKE_MAX_LINES ? FAKE_MAX_LINES : nlines;
    for (unsigned o = 0; o < FAKE_MAX_LINES; ++o) {
      c->lines[o].chip = i;
      c->lines[o].offset = o;
    }
    return i;
  }
  return -1;
}

/* Like the setters below, this indexes the table directly: "chip" must come from
   fake_gpiod_add_chip and "offset" must be below FAKE_MAX_LINES. */
void fake_gpiod_set_line_name(int chip, unsigned offset, const char *name) {
  snprintf(chips[chip].lines[offset].name, sizeof chips[chip].lines[offset].name, "%s", name);
}
void fake_gpiod_set_input(int chip, unsigned offset, int raw) { chips[chip].lines[offset].raw_input = raw; }
void fake_gpiod_set_used(int chip, unsigned offset, int used) { chips[chip].lines[offset].used_elsewhere = used; }
void fake_gpiod_set_removed(int chip, int removed) { chips[chip].removed = removed; }
void fake_gpiod_fail_request(int chip, unsigned offset, int err) { chips[chip].lines[offset].fail_request = err; }

/* The level driven on the pin: -1 unless requested as an output. */
int fake_gpiod_raw_output(int chip, unsigned offset) {
  const struct gpiod_line *l = &chips[chip].lines[offset];
  if (!l->requested || l->type != REQ_OUTPUT) return -1;
  /* Turns the logical value back into the pin level: a logical 1 on an active-low line gives 1 ^ 1
     = 0. */
  return l->value ^ ((l->flags & FLAG_ACTIVE_LOW) ? 1 : 0);
}

/* Whether the line is requested now, and its last request. */
int fake_gpiod_line_state(int chip, unsigned offset, int *type, int *flags, const char **consumer) {
  /* The consumer text is not copied out: the pointer leads into the table, and a later request
     changes what it shows. */
  const struct gpiod_line *l = &chips[chip].lines[offset];
  *type = l->type;
  *flags = l->flags;
  *consumer = l->consumer;
  return l->requested;
}

int fake_gpiod_open_chips(void) { return open_chips; }

int fake_gpiod_requested_lines(void) {
  int n = 0;
  for (int i = 0; i < FAKE_MAX_CHIPS; ++i)
    for (unsigned o = 0; o < FAKE_MAX_LINES; ++o) n += chips[i].lines[o].requested;
  return n;
}

/* ---- the library's calls ---- */

static struct gpiod_chip *open_index(int i) {
  /* A negative index is find_chip's "not found". It is tested first so that the table is never
     read at -1. */
  if (i < 0 || chips[i].removed) {
    errno = ENOENT;
    return NULL;
  }
  struct gpiod_chip *chip = malloc(sizeof *chip);
  if (chip == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  chip->index = i;
  ++open_chips;
  return chip;
}

/* "field" selects what is compared: 0 the path, 1 the name, anything else the label. Empty fields
   never match, and among equal ones the lowest slot wins. Removed chips are found too; open_index
   refuses them. */
static int find_chip(const char *what, int field) {
  for (int i = 0; i < FAKE_MAX_CHIPS; ++i) {
    if (!chips[i].present) continue;
    const char *v = field == 0 ? chips[i].path : field == 1 ? chips[i].name : chips[i].label;
    if (v[0] != '\0' && strcmp(v, what) == 0) return i;
  }
  return -1;
}

struct gpiod_chip *gpiod_chip_open(const char *path) { return open_index(find_chip(path, 0)); }
struct gpiod_chip *gpiod_chip_open_by_name(const char *name) { return open_index(find_chip(name, 1)); }
struct gpiod_chip *gpiod_chip_open_by_label(const char *label) { return open_index(find_chip(label, 2)); }

struct gpiod_chip *gpiod_chip_open_by_number(unsigned num) {
  char name[32];
  snprintf(name, sizeof name, "gpiochip%u", num);
  return open_index(find_chip(name, 1));
}

/* Tries name, path, number and label in that order, so "0" opens gpiochip0 before a chip labelled
   "0". The number step needs digits only; the empty string is excluded because its two lengths,
   both 0, would agree. */
struct gpiod_chip *gpiod_chip_open_lookup(const char *descr) {
  int i = find_chip(descr, 1);
  if (i < 0) i = find_chip(descr, 0);
  if (i < 0 && descr[0] != '\0' && strspn(descr, "0123456789") == strlen(descr)) {
    char name[80];
    snprintf(name, sizeof name, "gpiochip%s", descr);
    i = find_chip(name, 1);
  }
  if (i < 0) i = find_chip(descr, 2);
  return open_index(i);
}

const char *gpiod_chip_name(struct gpiod_chip *chip) { return chips[chip->index].name; }

/* Lines stay requested here, so closing without releasing them shows up in
   fake_gpiod_requested_lines. */
void gpiod_chip_close(struct gpiod_chip *chip) {
  --open_chips;
  free(chip);
}

unsigned gpiod_chip_num_lines(struct gpiod_chip *chip) {
  if (chips[chip->index].removed) {
    errno = ENODEV;
    /* The count is unsigned, so failure is the largest value, which is what -1 converts to. */
    return UINT_MAX;
  }
  return chips[chip->index].nlines;
}

struct gpiod_line *gpiod_chip_get_line(struct gpiod_chip *chip, unsigned offset) {
  struct fake_chip *c = &chips[chip->index];
  if (offset >= c->nlines) {
    errno = EINVAL;
    return NULL;
  }
  /* The table keeps ownership; every handle of this chip gets the same pointer for an offset. */
  return &c->lines[offset];
}

struct gpiod_line *gpiod_chip_find_line(struct gpiod_chip *chip, const char *name) {
  struct fake_chip *c = &chips[chip->index];
  /* Stops at the chip's own line count; of two lines with the same name the lower offset wins. */
  for (unsigned o = 0; o < c->nlines; ++o)
    if (c->lines[o].name[0] != '\0' && strcmp(c->lines[o].name, name) == 0) return &c->lines[o];
  errno = ENOENT;
  return NULL;
}

unsigned gpiod_line_offset(struct gpiod_line *line) { return line->offset; }
const char *gpiod_line_name(struct gpiod_line *line) { return line->name[0] ? line->name : NULL; }
/* The text itself survives a release for fake_gpiod_line_state, but the library's view must be
   NULL then. */
const char *gpiod_line_consumer(struct gpiod_line *line) { return line->requested ? line->consumer : NULL; }
/* 1 is input and 2 output, as in the library. A line never requested has type 0 and so counts as
   input. */
int gpiod_line_direction(struct gpiod_line *line) { return line->type == REQ_OUTPUT ? 2 : 1; }
int gpiod_line_active_state(struct gpiod_line *line) { return (line->flags & FLAG_ACTIVE_LOW) ? 2 : 1; }
bool gpiod_line_is_used(struct gpiod_line *line) { return line->used_elsewhere || line->requested; }

/* The checks run in a fixed order, so a busy line with a planned failure still answers EBUSY. Each
   failure returns before anything is stored, leaving the line as it was. */
int gpiod_line_request(struct gpiod_line *line, const struct gpiod_line_request_config *config, int default_val) {
  if (chips[line->chip].removed) {
    errno = ENODEV;
    return -1;
  }
  if (line->requested || line->used_elsewhere) {
    errno = EBUSY;
    return -1;
  }
  if (line->fail_request != 0) {
    errno = line->fail_request;
    return -1;
  }
  line->requested = 1;
  line->type = config->request_type;
  line->flags = config->flags;
  snprintf(line->consumer, sizeof line->consumer, "%s", config->consumer ? config->consumer : "");
  line->value = default_val ? 1 : 0;
  return 0;
}

int gpiod_line_request_input(struct gpiod_line *line, const char *consumer) {
  struct gpiod_line_request_config config = {consumer, REQ_INPUT, 0};
  return gpiod_line_request(line, &config, 0);
}

int gpiod_line_request_output(struct gpiod_line *line, const char *consumer, int default_val) {
  struct gpiod_line_request_config config = {consumer, REQ_OUTPUT, 0};
  return gpiod_line_request(line, &config, default_val);
}

int gpiod_line_get_value(struct gpiod_line *line) {
  if (!line->requested) {
    errno = EPERM;
    return -1;
  }
  if (chips[line->chip].removed) {
    errno = ENODEV;
    return -1;
  }
  if (line->type == REQ_OUTPUT) return line->value;
  /* The pin level becomes a logical value: level 1 on an active-low line reads 0. */
  return line->raw_input ^ ((line->flags & FLAG_ACTIVE_LOW) ? 1 : 0);
}

int gpiod_line_set_value(struct gpiod_line *line, int value) {
  if (!line->requested || line->type != REQ_OUTPUT) {
    errno = EPERM;
    return -1;
  }
  if (chips[line->chip].removed) {
    errno = ENODEV;
    return -1;
  }
  /* Reduced to 0 or 1 because fake_gpiod_raw_output flips only the lowest bit. */
  line->value = value ? 1 : 0;
  return 0;
}

/* Clears only the request mark, also on a removed chip; type, flags and consumer stay for the
   tests to inspect. */
void gpiod_line_release(struct gpiod_line *line) { line->requested = 0; }
