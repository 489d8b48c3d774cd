/* Re-packs A with the smaller copies of B into OUT through the kiv library, as the program's
 * default mode does, and prints what it decided for each file and the counts:
 *
 *   repack A.zip B.zip OUT.zip
 *
 * Built against an installed kiv:
 *   cc repack.c $(pkg-config --cflags --libs kiv) -o repack
 */
#include <kiv.h>
#include <stdio.h>

static const char* decision_name(kiv_decision decision) {
  switch (decision) {
    case KIV_ONLY_A:
      return "only A";
    case KIV_A_BETTER:
      return "A better";
    case KIV_TIED:
      return "tied";
    case KIV_B_BETTER:
      return "B better";
    case KIV_KEPT_STORED:
      return "kept stored";
    case KIV_ONLY_B:
      return "only B";
    case KIV_ELIMINATED_SUB:
      return "eliminated (/sub)";
    case KIV_ELIMINATED_AND:
      return "eliminated (/and)";
    case KIV_B_DAMAGED:
      return "B's copy damaged";
    case KIV_A_DAMAGED:
      return "A's copy damaged";
  }
  return "?";
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s A.zip B.zip OUT.zip\n", argv[0]);
    return 2;
  }
  kiv_run* run = kiv_run_new();
  if (run == NULL) {
    fputs("out of memory\n", stderr);
    return 1;
  }
  kiv_run_set_overwrite(run, KIV_OVERWRITE_ALWAYS);
  const kiv_status status = kiv_run_repack(run, argv[1], argv[2], argv[3]);
  if (status != KIV_OK) {
    fprintf(stderr, "kiv %s: status %d: %s", kiv_version_string(), (int)status,
            kiv_run_message(run));
    kiv_run_free(run);
    return 1;
  }
  const size_t count = kiv_run_entry_count(run);
  for (size_t i = 0; i < count; ++i) {
    kiv_entry entry;
    if (kiv_run_entry(run, i, &entry) != 0) break;
    printf("%.*s\t%s\t%s\n", (int)entry.name_length, entry.name, decision_name(entry.decision),
           entry.copy == KIV_COPY_A   ? "A"
           : entry.copy == KIV_COPY_B ? "B"
                                      : "-");
  }
  kiv_counts counts;
  kiv_run_counts(run, &counts);
  printf("A better %lld, B better %lld, tied %lld, unmatched %lld, saved %lld bytes\n",
         (long long)counts.a_better, (long long)counts.b_better, (long long)counts.tied,
         (long long)counts.unmatched, (long long)kiv_run_saved(run));
  kiv_run_free(run);
  return 0;
}
