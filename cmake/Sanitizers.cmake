# ORU_SANITIZE=address,undefined or ORU_SANITIZE=thread instruments every target.
if(ORU_SANITIZE)
  set(_oru_san_flags -fsanitize=${ORU_SANITIZE} -fno-omit-frame-pointer -g)
  if(ORU_SANITIZE MATCHES "undefined")
    # No vptr checks: a program linking WebKitGTK shares libstdc++'s inline
    # shared_ptr code with JavaScriptCore, which then runs our instrumented
    # copy on its own (uninstrumented) classes and reports "invalid vptr"
    # in the library's own objects.
    list(APPEND _oru_san_flags -fno-sanitize-recover=undefined -fno-sanitize=vptr)
  endif()
  add_compile_options(${_oru_san_flags})
  add_link_options(-fsanitize=${ORU_SANITIZE})
endif()
