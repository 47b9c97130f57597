// Reads a desktop entry as the desktop's menus do (GLib) and starts it.
// Usage: desktop_entry_probe <entry file>
// Prints "commandline: ..." and "program: ..." (the last word of the command line split as a
// shell would, a %% read as the % it stands for); exits 2 when GLib refuses the entry, 3 when it cannot split
// the command line and 4 when it cannot start it.
#include <gio/gdesktopappinfo.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(argv[1]);
  if (!info) {
    fprintf(stderr, "GLib refuses the entry\n");
    return 2;
  }
  const char* commandline = g_app_info_get_commandline(G_APP_INFO(info));
  printf("commandline: %s\n", commandline);
  GString* plain = g_string_new(NULL);
  for (const char* c = commandline; *c; ++c) {
    g_string_append_c(plain, *c);
    if (c[0] == '%' && c[1] == '%') ++c;
  }
  GError* err = NULL;
  gchar** args = NULL;
  if (!g_shell_parse_argv(plain->str, NULL, &args, &err)) {
    fprintf(stderr, "split: %s\n", err->message);
    return 3;
  }
  printf("program: %s\n", args[g_strv_length(args) - 1]);
  g_strfreev(args);
  g_string_free(plain, TRUE);
  if (!g_app_info_launch(G_APP_INFO(info), NULL, NULL, &err)) {
    fprintf(stderr, "launch: %s\n", err ? err->message : "failed");
    return 4;
  }
  fflush(stdout);
  return 0;
}
