# Writes a C++ source holding the image skill's two templates as byte arrays, their line
# ends turned into CRLF (the form the skill is installed in).
# Called with -DOUT=<file.cc> -DSKILL_MD=<SKILL.md> -DSCRIPT=<orvane_image.py>.
function(embed var file out_var)
  file(READ ${file} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  set(tmp ${OUT}.${var}.tmp)
  file(WRITE ${tmp} "${text}")
  file(READ ${tmp} hex HEX)
  file(REMOVE ${tmp})
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out_var} "const unsigned char ${var}[] = {${bytes}};\n" PARENT_SCOPE)
endfunction()

embed(kSkillMd ${SKILL_MD} skill_md)
embed(kImageScript ${SCRIPT} image_script)
file(WRITE ${OUT}.new
"// Generated from src/codex/skill_templates by embed_skill_templates.cmake.
#include \"codex/image_skill.h\"

namespace orvane {
namespace {
${skill_md}${image_script}}  // namespace

std::string_view skill_md_template() { return {reinterpret_cast<const char*>(kSkillMd), sizeof kSkillMd}; }
std::string_view image_script_template() {
  return {reinterpret_cast<const char*>(kImageScript), sizeof kImageScript};
}

}  // namespace orvane
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
