// Sanitizer settings for the programs of a sanitizer build that draw with Qt Quick (the
// client and its Qt test programs), compiled into each of them. They are given here, not
// through LSAN_OPTIONS or ASAN_OPTIONS in the environment, so they hold for that process
// alone: the development backend and the core it starts would inherit an environment
// variable, and the slow unwinder below makes every allocation of theirs take a full stack
// walk (a password hash in the backend then takes a minute instead of a fraction of a second).

extern "C" {

// Qt's libraries carry no frame pointers, so the suppressions below can match only on
// stacks taken with the slow unwinder.
const char *__asan_default_options();
const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

// Qt Quick keeps every picture an Image item loaded (our SVG icons rendered through
// QPainter) in its process-wide pixmap cache, with the scene-graph textures made from it,
// and leaves that cache to the process's end: LeakSanitizer then reports the cached images,
// their paint engines and their textures as indirect leaks with no frame of ours.
const char *__lsan_default_suppressions();
const char *__lsan_default_suppressions() {
    return "leak:QQuickPixmap::load\n"
           "leak:QSGRenderContext::textureForFactory\n";
}
}
