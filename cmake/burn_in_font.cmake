# The burn-in font ships beside every executable that draws text with FFmpeg:
# DejaVu Sans Mono from Debian's fonts-dejavu-core (scripts/install-deps.sh),
# with its licence. The service names it in every drawtext, so FFmpeg never
# looks a font up through fontconfig.
set(VEXMOOR_BURN_IN_FONT /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
    CACHE FILEPATH "The monospaced font burned-in texts are drawn with")
set(VEXMOOR_BURN_IN_FONT_LICENSE /usr/share/doc/fonts-dejavu-core/copyright
    CACHE FILEPATH "The licence of the burn-in font")
# The names beside the executable; src/sequence/burn_in_font.hpp names the font too.
set(VEXMOOR_BURN_IN_FONT_NAME DejaVuSansMono.ttf)
set(VEXMOOR_BURN_IN_FONT_LICENSE_NAME DejaVuSansMono-LICENSE.txt)
foreach(file IN ITEMS ${VEXMOOR_BURN_IN_FONT} ${VEXMOOR_BURN_IN_FONT_LICENSE})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: install fonts-dejavu-core (scripts/install-deps.sh)")
  endif()
endforeach()

# Copies the font and its licence beside `target` after each build.
function(vexmoor_ship_burn_in_font target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VEXMOOR_BURN_IN_FONT}
            $<TARGET_FILE_DIR:${target}>/${VEXMOOR_BURN_IN_FONT_NAME}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VEXMOOR_BURN_IN_FONT_LICENSE}
            $<TARGET_FILE_DIR:${target}>/${VEXMOOR_BURN_IN_FONT_LICENSE_NAME}
    COMMENT "Shipping the burn-in font beside ${target}")
endfunction()
