#!/usr/bin/env python3
# Writes the NMEA fuzz target's seeds into DIR: the recordings of sim/nmea/ (each as it
# stands and as the simulated receiver sends it, CR LF after every sentence) and
# hand-made edge cases. Each seed is two bytes that choose the receive sizes, then the
# stream. fuzz/corpus/nmea/ is these seeds minimized:
#   python3 fuzz/nmea_seeds.py /tmp/seeds
#   build-fuzz/fuzz/bin/nmea_fuzz -merge=1 fuzz/corpus/nmea /tmp/seeds
import glob
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
n = 0


def seed(data, choice=0):
    global n
    if isinstance(data, str):
        data = data.encode('latin1')
    with open(os.path.join(out, 'seed%03d' % n), 'wb') as f:
        f.write(bytes([choice & 255, (choice >> 8) & 255]) + data)
    n += 1


for i, path in enumerate(sorted(glob.glob(os.path.join(root, 'sim/nmea/*.log')))):
    raw = open(path, 'rb').read()
    seed(raw, i * 7919)
    lines = [l.rstrip(b'\r\n') for l in raw.split(b'\n')]
    lines = [l for l in lines if l and not l.startswith(b'#')]
    seed(b''.join(l + b'\r\n' for l in lines), i * 104729 + 3)

classic="$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n"
south="$GPRMC,095311.809,A,2712.6373,S,15303.1193,E,0.31,190.37,080407,,,A*7C\r\n"
json=('{"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14}\r\n'
      '{"class":"DEVICES","devices":[{"class":"DEVICE","path":"/dev/gnsspty0","driver":"NMEA0183","activated":"2024-01-01T00:00:00.000Z","flags":1,"native":0,"bps":9600,"parity":"N","stopbits":1,"cycle":1.00}]}\r\n'
      '{"class":"WATCH","enable":true,"json":false,"nmea":true,"raw":0,"scaled":false,"timing":false,"split24":false,"pps":true,"device":"/dev/gnsspty0"}\r\n')
seed(json + classic + south, 1)
seed(json + '{"class":"ERROR","message":"No such device as /dev/gnsspty0"}\r\n', 2)
seed('{"class":"DEVICE","path":"/dev/$GPRMC"}\r\n' + ' $GPRMC,1,A\r\n', 3)
seed("$GPRMC,1,A,4807.038\r\n,N,01131.000,E,0,0,0,0\r\n" + south, 4)
seed("$GPRMC,1,A,4807.038\r,N,01131.000,E,0,0,0,0\n" + "$GPRMC,1,A,4807.038\n,N,01131.000,E,0,0,0,0\n", 5)
seed(classic + "$GPGSV,2,1,08\0,01,40\r\n" + south + "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W\0*6A\r\n" + classic[:-1] + "\0\n" + classic, 6)
coords=["4899.999","4860","4860.000","4859.9999999999999999","-0807.038","48 7.038","4807.-38","9958.800","9000.000","9000.001","0000.000","4807","4807.","48.5","480","0x07.038","481e1","48inf","48nan","4.07","4807.0.38"]
s=''
for c in coords: s+=f"$GPRMC,1,A,{c},N,01131.000,E,0,0,0,0\r\n"
for c in ["18158.800","18000.000","18000.001","00000.0000","011","0113","nan31.000"]: s+=f"$GPRMC,1,A,4807.038,S,{c},W,0,0,0,0\r\n"
seed(s, 7)
seed('x'*1024 + '\n' + classic + 'y'*1025 + '\n' + classic + 'z'*1300 + '\r\n' + south, 8)
seed("$GPGSA,A,1,,,,,,,,,,,,,,,*1E" + classic + "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n" + "$GPGSA,A,1*1E\r" + classic[1:] + "$GPRMC,123518,V,,,,,,,230394,,,N*53\r\n" + classic, 9)
seed(classic + south[:40], 10)
seed("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4*00\r\n$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394*00\r\n", 11)
seed("$GPRMC,123519,A,480." + "0"*400 + "1,N,01131.000,E,0,0,0,0\r\n" + "$GPRMC,123519,A,48" + "0"*300 + ",N,01131.000,E,0,0,0,0\r\n", 12)
seed((classic+south)*20, 0xffff)
print(n, "seeds in", out)
