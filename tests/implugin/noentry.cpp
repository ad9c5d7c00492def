// A library that loads but has no plug-in entry.
extern "C" __attribute__((visibility("default"))) int im_test_not_an_entry(void) { return 0; }
