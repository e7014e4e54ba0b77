# The benchmark's chart: throughput per route and direction, and the round-trip and start-up time
# each relay adds. Usage: gnuplot -e "data='results.tsv'; out='relays.png'" bench/plot.gp
set terminal pngcairo size 1500,520 font ",10"
set output out
set datafile separator "\t"
set style data histograms
set style fill solid 0.85 border -1
set grid ytics
set key top left
set xtics rotate by 25 right nomirror
# The first row names the columns.
set key autotitle columnheader
set multiplot layout 1,3

set title "Throughput (median of slices)"
set ylabel "MiB/s"
set style histogram clustered gap 1
plot data using 2:xtic(1) title "client to browser", \
     "" using 3 title "browser to client", \
     "" using 4 title "echo (both at once)"

set title "Round trip added over a direct connection"
set ylabel "microseconds"
set style histogram clustered gap 1
plot data using 5:xtic(1) notitle linecolor rgb "#4477aa"

set title "Start-up to the first answer byte"
set ylabel "milliseconds"
plot data using 6:xtic(1) notitle linecolor rgb "#cc6677"

unset multiplot
