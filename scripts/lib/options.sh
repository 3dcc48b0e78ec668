# The command-line conventions of the scripts in scripts/, sourced first thing by each:
#
#   . "$(dirname "$0")/lib/options.sh" [<option the script knows> ...] -- "$@"
#   . "$(dirname "$0")/lib/options.sh" --pass -- "$@"
#
# -h or --help prints the script's header (its comment lines under the first line) and ends
# it with 0. An option (a word starting with "-", up to a "--") that the script does not know
# ends it with 2, unless it passes its options on (--pass: to ctest, cmake or vorn-app). Both
# happen before the script does anything else.
options_known=()
while (($#)) && [ "$1" != -- ]; do
  options_known+=("$1")
  shift
done
(($#)) && shift
for option_arg in "$@"; do
  case $option_arg in
    -h | --help)
      awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
      exit 0
      ;;
  esac
done
if [ "${options_known[0]:-}" != --pass ]; then
  for option_arg in "$@"; do
    [ "$option_arg" = -- ] && break
    case $option_arg in
      -?*)
        option_ok=0
        for option_name in "${options_known[@]}"; do
          [ "${option_arg%%=*}" = "$option_name" ] && option_ok=1
        done
        if ((!option_ok)); then
          echo "$(basename "$0"): unknown option $option_arg (--help lists the options)" >&2
          exit 2
        fi
        ;;
    esac
  done
fi
unset options_known option_arg option_ok option_name
