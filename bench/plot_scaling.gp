# The scaling plot of BENCHMARKS.md (P3): median time against disks, before
# and after, from the medians bench/scaling.sh writes.
#   gnuplot -e "before='docs/scaling-before.tsv'; after='docs/scaling-after.tsv'; out='docs/scaling.png'" \
#     bench/plot_scaling.gp
set terminal pngcairo size 1200,520 font ",10" noenhanced
set output out
set datafile separator "\t"
set logscale xy 2
set xrange [24:5600]
set xtics (32, 64, 128, 256, 512, 1024, 2048, 4096)
set xlabel "disks"
set ylabel "median time (us)"
set grid
set key top left
pick(name) = strcol(1) eq name ? $3 : 1/0

set multiplot layout 1,2
set title "Lists through the library (emulator included)"
set logscale y 10
plot before using 2:(pick("ScaleDiskList")) with linespoints dt 2 lc 1 title "disk list, before", \
     after using 2:(pick("ScaleDiskList")) with linespoints lw 2 lc 1 title "disk list, after", \
     before using 2:(pick("ScaleBlockList")) with linespoints dt 2 lc 2 title "block list, before", \
     after using 2:(pick("ScaleBlockList")) with linespoints lw 2 lc 2 title "block list, after", \
     before using 2:(pick("ScaleVdList")) with linespoints dt 2 lc 3 title "VD list, before", \
     after using 2:(pick("ScaleVdList")) with linespoints lw 2 lc 3 title "VD list, after"
set title "QX_API_Initialize and QX_API_Finalize"
plot before using 2:(pick("ScaleInitialise")) with linespoints dt 2 lc 4 title "settings file known, before", \
     after using 2:(pick("ScaleInitialise")) with linespoints lw 2 lc 4 title "settings file known, after", \
     before using 2:(pick("ScaleInitialiseFresh")) with linespoints dt 2 lc 7 title "no settings file, before", \
     after using 2:(pick("ScaleInitialiseFresh")) with linespoints lw 2 lc 7 title "no settings file, after"
unset multiplot
