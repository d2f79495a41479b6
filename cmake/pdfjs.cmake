# Stages the pinned PDF.js build for embedding: the kiosk page loads it from "pdfjs/".
#
# Copies from node_modules/pdfjs-dist (installed by `npm ci` from package-lock.json) the
# module and its worker, the standard fonts, the image decoders of wasm/ (JBIG2, JPEG 2000,
# colour management; the PDF script runner is left out), the CMaps and the ICC profiles,
# with their licences, into ${CMAKE_BINARY_DIR}/ui/pdfjs. Nothing of it is committed.
set(TAMSEL_PDFJS_VERSION "6.2.108")

function(tamsel_stage_pdfjs out_var)
  set(pkg "${PROJECT_SOURCE_DIR}/node_modules/pdfjs-dist")
  set(manifest "${pkg}/package.json")
  if(NOT EXISTS "${manifest}")
    message(FATAL_ERROR "PDF.js is missing (${pkg}): run `npm ci` at the repository root "
                        "(scripts/setup-debian.sh does it)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${manifest}")
  file(READ "${manifest}" manifest_text)
  string(JSON version GET "${manifest_text}" version)
  if(NOT version STREQUAL TAMSEL_PDFJS_VERSION)
    message(FATAL_ERROR "pdfjs-dist ${version} is installed, the kiosk needs ${TAMSEL_PDFJS_VERSION}: "
                        "run `npm ci` at the repository root")
  endif()

  set(dest "${CMAKE_BINARY_DIR}/ui/pdfjs")
  file(REMOVE_RECURSE "${dest}")
  file(COPY "${pkg}/build/pdf.min.mjs" "${pkg}/build/pdf.worker.min.mjs" "${pkg}/LICENSE"
       DESTINATION "${dest}")
  file(COPY "${pkg}/standard_fonts" "${pkg}/cmaps" "${pkg}/iccs" DESTINATION "${dest}")
  file(COPY "${pkg}/wasm" DESTINATION "${dest}" PATTERN "quickjs*" EXCLUDE)
  set(${out_var} "${dest}" PARENT_SCOPE)
endfunction()
